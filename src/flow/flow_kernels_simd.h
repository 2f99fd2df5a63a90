// The loops of the flow's row-kernel twins, written once for every
// instruction set. Internal to the twins: only flow_kernels_<set>.cpp include
// it.
//
// Flow rows. What they reorganise: Ops::kLanes consecutive flow rows at once,
// one row per lane. The column sums slide down row by row exactly as in the
// reference (col + (entering - leaving) per float), and each row's sums are
// kept in a transposed copy whose lanes are the rows; the window sums, the
// solve (with the reciprocal in double, per lane) and the stores then run on
// all rows together, each lane with the reference's operations for its own
// row. A block of more rows than lanes is taken kLanes rows at a time.
//
// Each instruction set's file defines an `Ops` struct of its intrinsics in an
// anonymous namespace and takes FlowRows<Ops> into its table. The templates
// are instantiated there and nowhere else: their instantiations take the
// internal linkage of their Ops, so code built for one set's compiler options
// (-mavx2) cannot be merged into another set's or the generic code.
//
// An Ops provides:
//   Vector, kLanes                    the float vector type, its lanes
//   Load(p), Store(p, v)              unaligned loads and stores
//   AlignedLoad(p), AlignedStore(p, v) loads and stores at a multiple of the
//                                     vector size
//   Set1(f), Add, Sub, Mul            per lane, single precision
//   MulScalar(v, f)                   v * f per lane
//   StoreTransposed(t, v)             v[r] holds floats i .. i + kLanes - 1 of
//                                     row r; float i + j's lanes go to
//                                     t + kLanes * j, lane r for row r
//   Reciprocal(det)                   per lane, float(1 / (double(det) + 0.001))
//   StorePairs(dx, dy, flowRows, rows, x)
//                                     (dx, dy) of lane r at flowRows[r] + 2 x,
//                                     for r < rows
//   kReferenceBelow                   blocks of fewer rows go to the reference
//   kSlidesFullBlocks                 true: the column slide of a full block
//                                     of kLanes rows is the Ops' own,
//                                     SlideFullBlock(col, saved, entering,
//                                     leaving, t, count, trusted) over floats
//                                     0 .. count - 1 (a multiple of kLanes,
//                                     at least kLanes; saved: a copy of col on
//                                     entry, unless trusted: the job's
//                                     rowsFit, with which it need not guard),
//                                     which returns whether its guard passed
//                                     (Unguarded: false, the loop below)
//   kSolvesFullBlocks                 true: the window sums and the solve of
//                                     a block (a guarded one's) are the Ops'
//                                     own, all lanes at once,
//                                     SolveFullBlock(sums, in, out, x, width,
//                                     flowRows, scale), for a scale that
//                                     SolvesWithScale(scale), from pixel x (sums:
//                                     kMatrixFields x kLanes floats, field by
//                                     field; in and out: the transposed sums
//                                     that enter and leave at x), which stops
//                                     at a pixel whose guard fails, leaves its
//                                     sums in sums and returns it (width when
//                                     none did); the loop solves that pixel
//                                     per row with SolvePixel and goes on
//                                     (Unguarded: false)
// and, where its float unit needs a range guard (kGuarded true):
//   Mask, AllLanes(), AtLeast(mask, v, floor)   mask and |v| >= floor per lane
//                                     (false for NaN)
//   AllSet(mask)                      whether every lane passed
//   kColumnFloor, kSumFloor, kDifferenceFloor, kQuotientFloor
//                                     the least magnitudes the guard admits:
//                                     the column sums and the rows that enter
//                                     and leave them (or zero, in the last
//                                     floats of a row), the window sums, det,
//                                     nx and ny, and dx and dy.
// An Ops without a guard derives from Unguarded, which passes every lane.
// A guarded block whose column sums fail is put back and done by the
// reference; a pixel whose solve fails is solved per row by SolvePixel from
// the same window sums.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "flow/flow_kernels.h"
#include "flow/flow_update.h"
#include "flow/polynomial_expansion.h"

namespace upflow::flow_twins {

struct Unguarded {
    static constexpr bool kGuarded = false;
    static constexpr bool kSlidesFullBlocks = false;
    static constexpr bool kSolvesFullBlocks = false;
    using Mask = bool;
    static constexpr float kColumnFloor = 0.0f;
    static constexpr float kSumFloor = 0.0f;
    static constexpr float kDifferenceFloor = 0.0f;
    static constexpr float kQuotientFloor = 0.0f;
    static constexpr Mask AllLanes() { return true; }
    template <class Vector>
    static Mask AtLeast(Mask mask, Vector, Vector) {
        return mask;
    }
    static constexpr bool AllSet(Mask mask) { return mask; }
};

// Matrix row. What it reorganises: Ops::kLanes neighbouring pixels at once,
// one pixel per lane, each with the reference's inside test, cut, products
// and sums in its order. A lane whose target is outside reads the plane's
// first pixels with weights (1, 0, 0, 0) and then takes the outside rule by a
// blend. The row runs in two passes over stretches of Ops::kMatrixChunk
// pixels: the first makes every lane's target, inside flag, corner offset and
// weights, the second reads the corners and does the rest, so that the loads
// of the second pass need not wait on the arithmetic that addresses them. The
// last group is taken again ending at x1 rather than run past it; it rewrites
// a few outputs with the same values. Rows of fewer than kLanes pixels, and
// planes too small to have a 2 x 2 neighbourhood, go to the reference.
//
// For it an Ops also provides:
//   LaneMask, InHalfOpen(v, last)     0 <= v < last per lane (false for NaN,
//                                     true for -0)
//   And(m, m), Keep(v, m), Select(m, in, out), Equal(a, b), EveryLane(m)
//                                     per lane: both; v or +0; in or out;
//                                     a == b; whether every lane is set
//   IntVector, Truncate(v), ToFloat(i), Columns(x)
//                                     the cut toward zero, its float, and
//                                     float(x + lane)
//   LoadFlow(p, dx, dy)               kLanes (dx, dy) pairs from p
//   Corners, MakeCorners(c, ix, iy, step, w00, w01, w10, w11)
//                                     keeps in c what the gather needs of a
//                                     group: the corner offsets
//                                     kExpansionFields ix + step iy and the
//                                     four weights
//   Sample(corners, r1, step, lastAt, s)
//                                     the bilinear sample of every field per
//                                     lane, ((a00 p00 + a01 p01) + a10 p10) +
//                                     a11 p11, one vector per field in s;
//                                     lastAt is the offset of the plane's last
//                                     2 x 2 neighbourhood
//   LoadFive(p, f), StoreFive(p, f)   five fields of kLanes pixels (five
//                                     floats per pixel) from and to vectors
//   kMatrixChunk                      pixels per pass (a multiple of kLanes)
//   kSkipsUniformGroups               whether to skip the blends of a group
//                                     all inside and the products of one all
//                                     without border scale
// It has no range guard, so it serves only sets whose float arithmetic keeps
// subnormals (the x86 twins); NEON keeps a matrix row of its own.
template <class Ops>
[[gnu::always_inline]] inline void MatrixRowLanes(const MatrixRowSource& source, const float* r0Row,
                                                  const float* flowRow, int32_t y, int32_t x0, int32_t x1,
                                                  const float* scale, float* out) {
    using Vector = typename Ops::Vector;
    using LaneMask = typename Ops::LaneMask;
    constexpr int32_t kLanes = Ops::kLanes;
    constexpr int32_t kGroups = Ops::kMatrixChunk / kLanes;
    static_assert(Ops::kMatrixChunk % kLanes == 0);
    if (source.width < 2 || source.height < 2 || x1 - x0 < kLanes) {
        MatrixRowReference(source, r0Row, flowRow, y, x0, x1, scale, out);
        return;
    }
    const Vector lastX = Ops::Set1(static_cast<float>(source.width - 1));
    const Vector lastY = Ops::Set1(static_cast<float>(source.height - 1));
    const Vector row = Ops::Set1(static_cast<float>(y));
    const Vector one = Ops::Set1(1.0f);
    const Vector half = Ops::Set1(0.5f);
    const int32_t step = source.r1Step;
    const int32_t lastAt = (source.height - 2) * step + kExpansionFields * (source.width - 2);

    LaneMask insides[kGroups];
    typename Ops::Corners corners[kGroups];
    // The first pass of group g at x.
    auto targets = [&](int32_t g, int32_t x) __attribute__((always_inline)) {
        Vector dx;
        Vector dy;
        Ops::LoadFlow(flowRow + 2 * x, dx, dy);
        const Vector px = Ops::Add(Ops::Columns(x), dx);
        const Vector py = Ops::Add(row, dy);
        const LaneMask inside = Ops::And(Ops::InHalfOpen(px, lastX), Ops::InHalfOpen(py, lastY));
        const Vector pxIn = Ops::Keep(px, inside);
        const Vector pyIn = Ops::Keep(py, inside);
        const auto ix = Ops::Truncate(pxIn);
        const auto iy = Ops::Truncate(pyIn);
        const Vector fx = Ops::Sub(pxIn, Ops::ToFloat(ix));
        const Vector fy = Ops::Sub(pyIn, Ops::ToFloat(iy));
        const Vector gx = Ops::Sub(one, fx);
        const Vector gy = Ops::Sub(one, fy);
        insides[g] = inside;
        Ops::MakeCorners(corners[g], ix, iy, step, Ops::Mul(gx, gy), Ops::Mul(fx, gy), Ops::Mul(gx, fy),
                         Ops::Mul(fx, fy));
    };
    // The second pass.
    auto finish = [&](int32_t g, int32_t x) __attribute__((always_inline)) {
        Vector s[kExpansionFields];
        Ops::Sample(corners[g], source.r1, step, lastAt, s);
        Vector r0[kExpansionFields];
        Ops::LoadFive(r0Row + kExpansionFields * x, r0);

        // The flow is read again rather than kept: loads are cheaper than
        // the spills of the registers it would hold across the gather.
        const LaneMask inside = insides[g];
        Vector dx;
        Vector dy;
        Ops::LoadFlow(flowRow + 2 * x, dx, dy);
        Vector ayy = Ops::Mul(Ops::Add(r0[kExpRyy], s[kExpRyy]), half);
        Vector axx = Ops::Mul(Ops::Add(r0[kExpRxx], s[kExpRxx]), half);
        Vector axy = Ops::Mul(Ops::Add(r0[kExpRxy], s[kExpRxy]), Ops::Set1(0.25f));
        Vector by = s[kExpRy];
        Vector bx = s[kExpRx];
        if (!Ops::kSkipsUniformGroups || !Ops::EveryLane(inside)) {
            ayy = Ops::Select(inside, ayy, r0[kExpRyy]);
            axx = Ops::Select(inside, axx, r0[kExpRxx]);
            axy = Ops::Select(inside, axy, Ops::Mul(r0[kExpRxy], half));
            by = Ops::Keep(by, inside);
            bx = Ops::Keep(bx, inside);
        }
        const Vector ySum = Ops::Add(Ops::Mul(ayy, dy), Ops::Mul(axy, dx));
        Vector ey = Ops::Add(ySum, Ops::Mul(Ops::Sub(r0[kExpRy], by), half));
        const Vector xSum = Ops::Add(Ops::Mul(axy, dy), Ops::Mul(axx, dx));
        Vector ex = Ops::Add(xSum, Ops::Mul(Ops::Sub(r0[kExpRx], bx), half));

        // Pixels without a border scale have 1, which leaves every bit as it is.
        const Vector w = Ops::Load(scale + (x - x0));
        if (!Ops::kSkipsUniformGroups || !Ops::EveryLane(Ops::Equal(w, one))) {
            ey = Ops::Mul(ey, w);
            ex = Ops::Mul(ex, w);
            ayy = Ops::Mul(ayy, w);
            axx = Ops::Mul(axx, w);
            axy = Ops::Mul(axy, w);
        }

        const Vector axy2 = Ops::Mul(axy, axy);
        static_assert(kMatGyy == 0 && kMatGxy == 1 && kMatGxx == 2 && kMatHy == 3 && kMatHx == 4);
        const Vector fields[kMatrixFields] = {
            Ops::Add(Ops::Mul(ayy, ayy), axy2),
            Ops::Mul(Ops::Add(ayy, axx), axy),
            Ops::Add(Ops::Mul(axx, axx), axy2),
            Ops::Add(Ops::Mul(ayy, ey), Ops::Mul(axy, ex)),
            Ops::Add(Ops::Mul(axy, ey), Ops::Mul(axx, ex)),
        };
        Ops::StoreFive(out + kMatrixFields * x, fields);
    };
    const int32_t lastGroup = x1 - kLanes;
    if constexpr (kGroups == 1) {
        for (int32_t x = x0;; x += kLanes) {
            if (x > lastGroup) {
                if (x >= x1) break;
                x = lastGroup;
            }
            targets(0, x);
            finish(0, x);
        }
    } else {
        int32_t xs[kGroups];
        for (int32_t next = x0; next < x1;) {
            int32_t groups = 0;
            for (; groups < kGroups && next < x1; ++groups, next += kLanes) {
                xs[groups] = next <= lastGroup ? next : lastGroup;
                targets(groups, xs[groups]);
            }
            for (int32_t g = 0; g < groups; ++g) finish(g, xs[g]);
        }
    }
}

// It promises nothing of its values (false): the sets it serves need no
// range in the flow rows.
template <class Ops>
bool MatrixRow(const MatrixRowSource& source, const float* r0Row, const float* flowRow, int32_t y, int32_t x0,
               int32_t x1, const float* scale, float* out) {
    MatrixRowLanes<Ops>(source, r0Row, flowRow, y, x0, x1, scale, out);
    return false;
}

// kRows: the rows of the block when the caller knows them (kLanes for a full
// block), or 0 for job.rowCount. With them known the per-row tests vanish.
template <class Ops, int32_t kRows>
void FlowRowsLanes(const FlowRowsJob& job) {
    using Vector = typename Ops::Vector;
    constexpr int32_t kLanes = Ops::kLanes;
    constexpr bool kGuarded = Ops::kGuarded;
    static_assert(kRows >= 0 && kRows <= kLanes);
    const int32_t width = job.width;
    const int32_t radius = job.radius;
    const int32_t rows = kRows > 0 ? kRows : job.rowCount;
    const int32_t rowFloats = kMatrixFields * width;
    const int32_t border = kMatrixFields * (radius + 1);
    // Transposed sums, in the caller's scratch from its first 32-byte
    // boundary: float i of the row (border cells included, from -border) at
    // colT + kLanes * (i + border), one lane per row. A guarded block keeps a
    // copy of the sums after them (and a spare flow row after that).
    static_assert(kLanes <= kFlowRowBlock);
    float* colT = job.scratch + ((32 - reinterpret_cast<uintptr_t>(job.scratch) % 32) % 32) / sizeof(float);
    float* t = colT + kLanes * border;
    float* col = job.col;
    [[maybe_unused]] float* saved = colT + kColumnSumCells * kMatrixFields * kLanes;
    // Rows and sums the caller vouches for need no guard, and no copy to put
    // back.
    [[maybe_unused]] const bool trusted = kGuarded && job.rowsFit;
    if constexpr (kGuarded) {
        if (!trusted) std::memcpy(saved, col, sizeof(float) * static_cast<size_t>(rowFloats));
    }
    // The row pointers in locals, which the stores below cannot change, so
    // that they may stay in registers.
    const float* entering[kLanes];
    const float* leaving[kLanes];
    float* flowRows[kLanes];
    for (int32_t r = 0; r < kLanes; ++r) {
        entering[r] = r < rows ? job.entering[r] : nullptr;
        leaving[r] = r < rows ? job.leaving[r] : nullptr;
        flowRows[r] = r < rows ? job.flowRows[r] : nullptr;
    }

    bool inRange = true;
    int32_t i = 0;
    if constexpr (kRows == kLanes && Ops::kSlidesFullBlocks) {
        i = rowFloats / kLanes * kLanes;
        inRange = Ops::SlideFullBlock(col, saved, entering, leaving, t, i, trusted);
    } else {
        [[maybe_unused]] const Vector columnFloor = Ops::Set1(Ops::kColumnFloor);
        [[maybe_unused]] typename Ops::Mask clean = Ops::AllLanes();
        for (; i + kLanes <= rowFloats; i += kLanes) {
            Vector v[kLanes];
            Vector sum = Ops::Load(col + i);
            if constexpr (kGuarded) {
                if (!trusted) clean = Ops::AtLeast(clean, sum, columnFloor);
            }
            for (int32_t r = 0; r < kLanes; ++r) {
                if (r < rows) {
                    const Vector e = Ops::Load(entering[r] + i);
                    const Vector l = Ops::Load(leaving[r] + i);
                    if constexpr (kGuarded) {
                        if (!trusted) clean = Ops::AtLeast(Ops::AtLeast(clean, e, columnFloor), l, columnFloor);
                    }
                    sum = Ops::Add(sum, Ops::Sub(e, l));
                }
                v[r] = sum;
            }
            Ops::Store(col + i, sum);
            Ops::StoreTransposed(t + kLanes * i, v);
        }
        if constexpr (kGuarded) inRange = Ops::AllSet(clean);
    }
    for (; i < rowFloats && inRange; ++i) {
        float sum = col[i];
        // Zero is exact in every unit, and a multiple of any power of two.
        if constexpr (kGuarded) {
            inRange = trusted || (!(sum != 0.0f && std::fabs(sum) < Ops::kColumnFloor) && sum == sum);
        }
        for (int32_t r = 0; r < kLanes; ++r) {
            if (r < rows) {
                const float e = entering[r][i];
                const float l = leaving[r][i];
                if constexpr (kGuarded) {
                    inRange = inRange && (trusted || (!(e != 0.0f && std::fabs(e) < Ops::kColumnFloor) &&
                                                      !(l != 0.0f && std::fabs(l) < Ops::kColumnFloor) &&
                                                      e == e && l == l));
                }
                const float change = e - l;
                sum = sum + change;
            }
            t[kLanes * i + r] = sum;
        }
        col[i] = sum;
    }
    if constexpr (kGuarded) {
        if (!inRange) {
            std::memcpy(col, saved, sizeof(float) * static_cast<size_t>(rowFloats));
            FlowRowsReference(job);
            return;
        }
    }
    // Border cells repeat the edge columns: each of the radius + 1 cells on
    // a side is a copy of the first or the last column, as the reference's
    // float-by-float copies make it.
    {
        Vector first[kMatrixFields];
        Vector last[kMatrixFields];
        for (int32_t c = 0; c < kMatrixFields; ++c) {
            first[c] = Ops::AlignedLoad(t + kLanes * c);
            last[c] = Ops::AlignedLoad(t + kLanes * (rowFloats - kMatrixFields + c));
        }
        float* left = t - kLanes * kMatrixFields;
        float* right = t + kLanes * rowFloats;
        for (int32_t cell = 0; cell <= radius; ++cell) {
            for (int32_t c = 0; c < kMatrixFields; ++c) {
                Ops::AlignedStore(left + kLanes * c, first[c]);
                Ops::AlignedStore(right + kLanes * c, last[c]);
            }
            left -= kLanes * kMatrixFields;
            right += kLanes * kMatrixFields;
        }
    }

    const float edgeCount = static_cast<float>(radius + 2);
    Vector sums[kMatrixFields];
    for (int32_t c = 0; c < kMatrixFields; ++c) {
        sums[c] = Ops::MulScalar(Ops::AlignedLoad(t + kLanes * c), edgeCount);
    }
    for (int32_t j = 1; j < radius; ++j) {
        for (int32_t c = 0; c < kMatrixFields; ++c) {
            sums[c] = Ops::Add(sums[c], Ops::AlignedLoad(t + kLanes * (kMatrixFields * j + c)));
        }
    }

    const Vector scale = Ops::Set1(job.scale);
    [[maybe_unused]] const Vector sumFloor = Ops::Set1(Ops::kSumFloor);
    [[maybe_unused]] const Vector differenceFloor = Ops::Set1(Ops::kDifferenceFloor);
    [[maybe_unused]] const Vector quotientFloor = Ops::Set1(Ops::kQuotientFloor);
    const float* in = t + kLanes * kMatrixFields * radius;
    const float* outgoing = t + kLanes * kMatrixFields * (-radius - 1);
    if constexpr (Ops::kSolvesFullBlocks) {
        if (Ops::SolvesWithScale(job.scale)) {
            // The lanes past a block's rows repeat its last row's sums (the
            // slide gives them its sums); their flow goes to a spare row in
            // the scratch, after the copy of the sums.
            static_assert(kColumnSumCells * (kMatrixFields * kLanes + kMatrixFields + 2) + 8 <= kFlowRowsScratchFloats);
            float* lanesOut[kLanes];
            for (int32_t r = 0; r < kLanes; ++r) lanesOut[r] = r < rows ? flowRows[r] : saved + rowFloats;
            alignas(16) float fieldSums[kMatrixFields][kLanes];
            for (int32_t c = 0; c < kMatrixFields; ++c) {
                Ops::AlignedStore(fieldSums[c], sums[c]);
            }
            for (int32_t x = 0;; ++x) {
                const int32_t step = kLanes * kMatrixFields * x;
                x = Ops::SolveFullBlock(&fieldSums[0][0], in + step, outgoing + step, x, width, lanesOut,
                                        job.scale);
                if (x >= width) break;
                // Pixel x failed its guard: its sums are in fieldSums.
                for (int32_t r = 0; r < rows; ++r) {
                    const float pixelSums[kMatrixFields] = {fieldSums[0][r], fieldSums[1][r], fieldSums[2][r],
                                                            fieldSums[3][r], fieldSums[4][r]};
                    SolvePixel(pixelSums, job.scale, flowRows[r] + 2 * x);
                }
            }
            return;
        }
    }
    for (int32_t x = 0; x < width; ++x, in += kLanes * kMatrixFields, outgoing += kLanes * kMatrixFields) {
        [[maybe_unused]] typename Ops::Mask solvable = Ops::AllLanes();
        for (int32_t c = 0; c < kMatrixFields; ++c) {
            const Vector change = Ops::Sub(Ops::AlignedLoad(in + kLanes * c), Ops::AlignedLoad(outgoing + kLanes * c));
            sums[c] = Ops::Add(sums[c], change);
            if constexpr (kGuarded) solvable = Ops::AtLeast(solvable, sums[c], sumFloor);
        }
        const Vector syy = Ops::Mul(sums[kMatGyy], scale);
        const Vector sxy = Ops::Mul(sums[kMatGxy], scale);
        const Vector sxx = Ops::Mul(sums[kMatGxx], scale);
        const Vector ty = Ops::Mul(sums[kMatHy], scale);
        const Vector tx = Ops::Mul(sums[kMatHx], scale);
        const Vector det = Ops::Sub(Ops::Mul(syy, sxx), Ops::Mul(sxy, sxy));
        const Vector nx = Ops::Sub(Ops::Mul(syy, tx), Ops::Mul(sxy, ty));
        const Vector ny = Ops::Sub(Ops::Mul(sxx, ty), Ops::Mul(sxy, tx));
        if constexpr (kGuarded) {
            solvable = Ops::AtLeast(solvable, det, differenceFloor);
            solvable = Ops::AtLeast(solvable, nx, differenceFloor);
            solvable = Ops::AtLeast(solvable, ny, differenceFloor);
        }
        const Vector inv = Ops::Reciprocal(det);
        const Vector dx = Ops::Mul(nx, inv);
        const Vector dy = Ops::Mul(ny, inv);
        if constexpr (kGuarded) {
            // A product flushed to zero fails here as well.
            solvable = Ops::AtLeast(solvable, dx, quotientFloor);
            solvable = Ops::AtLeast(solvable, dy, quotientFloor);
            if (!Ops::AllSet(solvable)) {
                alignas(16) float fieldSums[kMatrixFields][kLanes];
                for (int32_t c = 0; c < kMatrixFields; ++c) {
                    Ops::AlignedStore(fieldSums[c], sums[c]);
                }
                for (int32_t r = 0; r < rows; ++r) {
                    const float pixelSums[kMatrixFields] = {fieldSums[0][r], fieldSums[1][r], fieldSums[2][r],
                                                            fieldSums[3][r], fieldSums[4][r]};
                    SolvePixel(pixelSums, job.scale, flowRows[r] + 2 * x);
                }
                continue;
            }
        }
        Ops::StorePairs(dx, dy, flowRows, rows, x);
    }
}

template <class Ops>
void FlowRows(const FlowRowsJob& job) {
    if (job.rowCount < Ops::kReferenceBelow) {
        FlowRowsReference(job);
        return;
    }
    for (int32_t first = 0; first < job.rowCount; first += Ops::kLanes) {
        FlowRowsJob part = job;
        part.entering = job.entering + first;
        part.leaving = job.leaving + first;
        part.flowRows = job.flowRows + first;
        part.rowCount = job.rowCount - first < Ops::kLanes ? job.rowCount - first : Ops::kLanes;
        if (part.rowCount == Ops::kLanes) {
            FlowRowsLanes<Ops, Ops::kLanes>(part);
        } else {
            FlowRowsLanes<Ops, 0>(part);
        }
    }
}

// Expansion row. What it reorganises: the vertical pass runs kLanes columns
// at a time, each lane one column with the reference's products and sums; the
// horizontal pass makes the single-precision parts of kLanes columns at once
// (the three centre products, then per offset i the sum P + Q and the four
// products (P - Q) xg, (q1 sum) g, (q1 difference) xg and (q2 sum) g) and lays
// them down in a small buffer, from which the six double accumulators take
// them per column, each in the reference's order of additions. A last group
// of fewer than kLanes columns runs in full: its lanes past the row read the
// zeroed pad after the repeated edge and are never used.
//
// A set whose float unit cannot take every source (NEON) checks the source
// once per plane instead, through its table's expansionSourceFits; the stage
// gives a source that fails to the reference.
//
// For it an Ops also provides:
//   Weights, MakeWeights(k)           the tables g, xg, xxg as its multiplies
//                                     take them
//   Weigh<table, i>(v, w)             v times entry i of table (0 g, 1 xg,
//                                     2 xxg)
//   WeighAdd<table, i>(acc, v, w)     acc + (v times entry i of table), the
//                                     product rounded before the sum
//   kPartColumns                      columns whose parts are made before the
//                                     accumulators take them (a multiple of
//                                     kLanes)
//   kPartsInRegisters                 true: a full group's parts go from
//                                     registers to StorePixelsOf(p, kd, out)
//                                     (kLanes pixels), only a last partial
//                                     group's are laid down
//   kColumnMajorParts                 false: part j of column c is laid down
//                                     at j kPartColumns + c (aligned stores);
//                                     true: at j + c kExpansionParts, by
//                                     StoreParts(p, at), which lays down
//                                     kLanes columns from column `at`, and
//                                     ColumnPixels(parts, count, kd, out)
//                                     makes count pixels from them
//   kLaysDownParts, LayDownParts(q0, q1, q2, x, groups, w, parts)
//                                     true: the Ops lays down the parts of
//                                     `groups` groups of kLanes columns from
//                                     x itself (column-major parts only)
//   kPixelLanes, StorePixels(parts, kd, out)
//                                     that many pixels from their parts (part
//                                     j at j kPartColumns), in double lanes
//                                     (kPixelLanes 0: none; the columns left
//                                     are done one by one).

// The expansion's weights as one broadcast vector per entry, for an Ops
// (which derives from this) whose multiplies take two vectors.
template <class Ops>
struct BroadcastWeights {
    static constexpr bool kLaysDownParts = false;
    struct Weights {
        typename Ops::Vector table[3][kExpansionRadius + 1];
    };
    static Weights MakeWeights(const ExpansionConstants& k) {
        Weights w;
        for (int32_t i = 0; i <= kExpansionRadius; ++i) {
            w.table[0][i] = Ops::Set1(k.g[i]);
            w.table[1][i] = Ops::Set1(k.xg[i]);
            w.table[2][i] = Ops::Set1(k.xxg[i]);
        }
        return w;
    }
    template <int table, int i, class Vector>
    static Vector Weigh(Vector v, const Weights& w) {
        return Ops::Mul(v, w.table[table][i]);
    }
    template <int table, int i, class Vector>
    static Vector WeighAdd(Vector acc, Vector v, const Weights& w) {
        return Ops::Add(acc, Ops::Mul(v, w.table[table][i]));
    }
};

// The expansion's tables in double, as the accumulators multiply by them.
struct ExpansionDoubles {
    double g[kExpansionRadius + 1];
    double xxg[kExpansionRadius + 1];
    double ig11;
    double ig03;
    double ig33;
    double ig55;
};

inline ExpansionDoubles WidenExpansionConstants(const ExpansionConstants& k) {
    ExpansionDoubles d{};
    for (int32_t i = 0; i <= kExpansionRadius; ++i) {
        d.g[i] = static_cast<double>(k.g[i]);
        d.xxg[i] = static_cast<double>(k.xxg[i]);
    }
    d.ig11 = k.ig11;
    d.ig03 = k.ig03;
    d.ig33 = k.ig33;
    d.ig55 = k.ig55;
    return d;
}

// Double arithmetic one pixel at a time; an instruction set's double lanes
// give the same operations on Value.
struct ScalarDoubles {
    using Value = double;
    static Value Widen(const float* p) { return static_cast<double>(*p); }
    static Value Set1(double v) { return v; }
    static Value Add(Value a, Value b) { return a + b; }
    static Value Mul(Value a, Value b) { return a * b; }
};

// Calls f.template operator()<i>() for the offsets i = 1 .. kExpansionRadius
// in order, so that each offset's weights are known when it is compiled.
template <class F>
inline void ForEachOffset(F&& f) {
    [&]<int... I>(std::integer_sequence<int, I...>) {
        (f.template operator()<I + 1>(), ...);
    }(std::make_integer_sequence<int, kExpansionRadius>{});
}

// The coefficients of one pixel (or of D's lanes of pixels) from its parts,
// part j widened by part(j) (at p + j stride): one accumulator after the other, each with the
// reference's terms in the reference's order.
template <class D, class Part>
inline void ExpansionCoefficientsOf(const Part& part, const ExpansionDoubles& kd,
                                    typename D::Value e[kExpansionFields]) {
    using Value = typename D::Value;
    auto sumAt = [](int32_t i) { return 3 + 5 * (i - 1); };
    constexpr int32_t r = kExpansionRadius;
    Value t[r + 1];
    for (int32_t i = 1; i <= r; ++i) t[i] = part(sumAt(i));
    Value b1 = part(0);
    for (int32_t i = 1; i <= r; ++i) b1 = D::Add(b1, D::Mul(t[i], D::Set1(kd.g[i])));
    Value b4 = D::Set1(0.0);
    for (int32_t i = 1; i <= r; ++i) b4 = D::Add(b4, D::Mul(t[i], D::Set1(kd.xxg[i])));
    Value b2 = D::Set1(0.0);
    for (int32_t i = 1; i <= r; ++i) b2 = D::Add(b2, part(sumAt(i) + 1));
    Value b3 = part(1);
    for (int32_t i = 1; i <= r; ++i) b3 = D::Add(b3, part(sumAt(i) + 2));
    Value b6 = D::Set1(0.0);
    for (int32_t i = 1; i <= r; ++i) b6 = D::Add(b6, part(sumAt(i) + 3));
    Value b5 = part(2);
    for (int32_t i = 1; i <= r; ++i) b5 = D::Add(b5, part(sumAt(i) + 4));
    const Value b1ig03 = D::Mul(b1, D::Set1(kd.ig03));
    e[kExpRy] = D::Mul(b3, D::Set1(kd.ig11));
    e[kExpRx] = D::Mul(b2, D::Set1(kd.ig11));
    e[kExpRyy] = D::Add(b1ig03, D::Mul(b5, D::Set1(kd.ig33)));
    e[kExpRxx] = D::Add(b1ig03, D::Mul(b4, D::Set1(kd.ig33)));
    e[kExpRxy] = D::Mul(b6, D::Set1(kd.ig55));
}

template <class D>
inline void ExpansionCoefficients(const float* p, int32_t stride, const ExpansionDoubles& kd,
                                  typename D::Value e[kExpansionFields]) {
    ExpansionCoefficientsOf<D>([p, stride](int32_t j) { return D::Widen(p + j * stride); }, kd, e);
}

inline constexpr int32_t kExpansionParts = 3 + 5 * kExpansionRadius;

template <class Ops>
void ExpansionRow(const float* const* rows, int32_t width, int32_t x0, int32_t x1,
                  const ExpansionConstants& constants, float* out) {
    using Vector = typename Ops::Vector;
    constexpr int32_t kLanes = Ops::kLanes;
    constexpr int32_t r = kExpansionRadius;
    static_assert(Ops::kPartColumns % kLanes == 0);
    // A copy, which the stores to out cannot change, so that the tables stay
    // in registers instead of being read again after every store.
    const ExpansionConstants k = constants;
    alignas(32) float q0Buffer[kFlowKernelMaxWidth + 2 * r + kLanes];
    alignas(32) float q1Buffer[kFlowKernelMaxWidth + 2 * r + kLanes];
    alignas(32) float q2Buffer[kFlowKernelMaxWidth + 2 * r + kLanes];
    float* q0 = q0Buffer + r;
    float* q1 = q1Buffer + r;
    float* q2 = q2Buffer + r;
    const typename Ops::Weights w = Ops::MakeWeights(k);

    const MomentColumns columns = MomentColumnsOf(width, x0, x1);
    int32_t x = columns.first;
    for (; x + kLanes <= columns.end; x += kLanes) {
        const Vector c = Ops::Load(rows[r] + x);
        Vector s0 = Ops::template Weigh<0, 0>(c, w);
        Vector s1 = Ops::Set1(0.0f);
        Vector s2 = Ops::Set1(0.0f);
        ForEachOffset([&]<int i>() {
            const Vector a = Ops::Load(rows[r - i] + x);
            const Vector b = Ops::Load(rows[r + i] + x);
            const Vector t = Ops::Add(a, b);
            const Vector d = Ops::Sub(b, a);
            s0 = Ops::template WeighAdd<0, i>(s0, t, w);
            s1 = Ops::template WeighAdd<1, i>(s1, d, w);
            s2 = Ops::template WeighAdd<2, i>(s2, t, w);
        });
        Ops::Store(q0 + x, s0);
        Ops::Store(q1 + x, s1);
        Ops::Store(q2 + x, s2);
    }
    for (; x < columns.end; ++x) {
        ExpansionColumnMoments(rows, x, k, q0, q1, q2);
    }
    RepeatEdgeMoments(q0, q1, q2, width, columns);
    // A last group of fewer than kLanes columns reads past the moments made.
    const int32_t made = columns.end == width ? width + r : columns.end;
    for (int32_t i = made; i < made + kLanes - 1; ++i) {
        q0[i] = 0.0f;
        q1[i] = 0.0f;
        q2[i] = 0.0f;
    }

    const ExpansionDoubles kd = WidenExpansionConstants(k);
    constexpr int32_t kPartStride = Ops::kColumnMajorParts ? 1 : Ops::kPartColumns;
    constexpr int32_t kColumnStride = Ops::kColumnMajorParts ? kExpansionParts : 1;
    alignas(32) float parts[kExpansionParts * kPartStride + Ops::kPartColumns * kColumnStride];
    for (int32_t c0 = x0; c0 < x1; c0 += Ops::kPartColumns) {
        const int32_t c1 = x1 - c0 < Ops::kPartColumns ? x1 : c0 + Ops::kPartColumns;
        if constexpr (Ops::kLaysDownParts) {
            Ops::LayDownParts(q0, q1, q2, c0, (c1 - c0 + kLanes - 1) / kLanes, w, parts);
        }
        for (x = c0; !Ops::kLaysDownParts && x < c1; x += kLanes) {
            // Part j of these columns: kept for StoreParts, or laid down at
            // once (which spares the registers).
            Vector p[kExpansionParts];
            const bool inRegisters = Ops::kPartsInRegisters && x + kLanes <= c1;
            auto put = [&](int32_t j, Vector v) {
                if constexpr (Ops::kPartsInRegisters) {
                    p[j] = v;
                    if (!inRegisters) Ops::AlignedStore(parts + kPartStride * j + (x - c0), v);
                } else if constexpr (Ops::kColumnMajorParts) {
                    p[j] = v;
                } else {
                    Ops::AlignedStore(parts + kPartStride * j + (x - c0), v);
                }
            };
            put(0, Ops::template Weigh<0, 0>(Ops::Load(q0 + x), w));
            put(1, Ops::template Weigh<0, 0>(Ops::Load(q1 + x), w));
            put(2, Ops::template Weigh<0, 0>(Ops::Load(q2 + x), w));
            ForEachOffset([&]<int i>() {
                const Vector P = Ops::Load(q0 + x + i);
                const Vector Q = Ops::Load(q0 + x - i);
                const Vector A1 = Ops::Load(q1 + x + i);
                const Vector B1 = Ops::Load(q1 + x - i);
                const Vector A2 = Ops::Load(q2 + x + i);
                const Vector B2 = Ops::Load(q2 + x - i);
                const int32_t at = 3 + 5 * (i - 1);
                put(at, Ops::Add(P, Q));
                put(at + 1, Ops::template Weigh<1, i>(Ops::Sub(P, Q), w));
                put(at + 2, Ops::template Weigh<0, i>(Ops::Add(A1, B1), w));
                put(at + 3, Ops::template Weigh<1, i>(Ops::Sub(A1, B1), w));
                put(at + 4, Ops::template Weigh<0, i>(Ops::Add(A2, B2), w));
            });
            if constexpr (Ops::kColumnMajorParts) {
                Ops::StoreParts(p, parts + kColumnStride * (x - c0));
            }
            if constexpr (Ops::kPartsInRegisters) {
                if (inRegisters) Ops::StorePixelsOf(p, kd, out + kExpansionFields * x);
            }
        }
        x = c0;
        if constexpr (Ops::kPartsInRegisters) {
            x = c0 + (c1 - c0) / kLanes * kLanes;
        }
        if constexpr (Ops::kPixelLanes > 0) {
            for (; x + Ops::kPixelLanes <= c1; x += Ops::kPixelLanes) {
                Ops::StorePixels(parts + (x - c0), kd, out + kExpansionFields * x);
            }
        }
        if constexpr (Ops::kColumnMajorParts) {
            Ops::ColumnPixels(parts, c1 - c0, kd, out + kExpansionFields * c0);
            continue;
        }
        for (; x < c1; ++x) {
            double e[kExpansionFields];
            ExpansionCoefficients<ScalarDoubles>(parts + kColumnStride * (x - c0), kPartStride, kd, e);
            float* o = out + kExpansionFields * x;
            for (int32_t f = 0; f < kExpansionFields; ++f) {
                o[f] = static_cast<float>(e[f]);
            }
        }
    }
}

// Resampling rows. What they reorganise: Ops::kLanes destination pixels at
// once, one pixel per lane (the flow row: Ops::kFlowPixels pixels, their two
// components in Ops::kFlowVectors vectors, one component of one pixel per
// lane), each with the reference's bilinear sum: the products and sums of
// Bilinear in resampling.cpp in their order, a product and the sum that takes
// it possibly one MulAdd, which rounds the product first. The set's gather
// reads the four corners of each lane. The last group is taken again ending
// at the last pixel the lanes take rather than run past it; it rewrites a few
// outputs with the same values, which is sound because the destination row
// is never one of the source rows.
//
// A set may leave pixels to the reference: its GreyRowLanes and FlowRowLanes
// return how many pixels, from the first, the lanes take (count for all); the
// reference does the others, and the whole row when the lanes take fewer
// than one group. That is where a set that flushes subnormals (NEON) proves,
// once per row, that nothing its lanes compute can be subnormal or a NaN that
// comes in, and where a gather that reads a lane's two columns in one load
// finds the pixels whose columns are neighbours.
//
// For them an Ops also provides:
//   MulAdd(acc, x, y)                 acc + x y per lane, the product rounded
//                                     before the sum
//   GreyRowLanes(row0, row1, b, columns, count)
//   FlowRowLanes(row0, row1, b, columns, count, factor)
//                                     the pixels 0 .. n - 1 the lanes take
//   GatherGrey(row0, row1, lower, upper, p)
//                                     the corners of kLanes pixels from the
//                                     columns at lower and upper: p[0] row0 at
//                                     lower, p[1] row0 at upper, p[2] row1 at
//                                     lower, p[3] row1 at upper
//   GreyLevel(v)                      per lane the float of GreyLevelOf(v)
//   kFlowPixels, kFlowVectors, FlowWeights(weight, a)
//                                     the flow row's pixels per group, its
//                                     vectors, and each vector's weights
//                                     from the kFlowPixels at weight
//   GatherFlow(row0, row1, lower, upper, p)
//                                     the corners of kFlowPixels pixels,
//                                     p[corner][vector] in the order of
//                                     GatherGrey, each vector laid out as
//                                     FlowWeights lays out its weights
//   StoreFlow(out, v)                 the (dx, dy) of kFlowPixels pixels from
//                                     the vectors
template <class Ops>
[[gnu::always_inline]] inline typename Ops::Vector BilinearLanes(typename Ops::Vector a, typename Ops::Vector b,
                                                                 typename Ops::Vector oneMinusB,
                                                                 const typename Ops::Vector p[4]) {
    const typename Ops::Vector oneMinusA = Ops::Sub(Ops::Set1(1.0f), a);
    const typename Ops::Vector right = Ops::MulAdd(Ops::Mul(b, p[3]), oneMinusB, p[1]);
    const typename Ops::Vector left = Ops::MulAdd(Ops::Mul(b, p[2]), oneMinusB, p[0]);
    return Ops::MulAdd(Ops::Mul(a, right), oneMinusA, left);
}

template <class Ops>
void ResizeRow(const float* row0, const float* row1, float b, const ResampleColumns& columns, int32_t count,
               float* out) {
    using Vector = typename Ops::Vector;
    constexpr int32_t kLanes = Ops::kLanes;
    const int32_t lanes = Ops::GreyRowLanes(row0, row1, b, columns, count);
    if (lanes < kLanes) {
        ResizeRowReference(row0, row1, b, columns, count, out);
        return;
    }
    // Copies, which the stores to out cannot change.
    const int32_t* lower = columns.lower;
    const int32_t* upper = columns.upper;
    const float* weight = columns.weight;
    const Vector bv = Ops::Set1(b);
    const Vector oneMinusB = Ops::Sub(Ops::Set1(1.0f), bv);
    auto group = [&](int32_t x) __attribute__((always_inline)) {
        Vector p[4];
        Ops::GatherGrey(row0, row1, lower + x, upper + x, p);
        Ops::Store(out + x, Ops::GreyLevel(BilinearLanes<Ops>(Ops::Load(weight + x), bv, oneMinusB, p)));
    };
    int32_t x = 0;
    for (; x + kLanes <= lanes; x += kLanes) group(x);
    if (x < lanes) group(lanes - kLanes);
    if (lanes < count) {
        const ResampleColumns rest{lower + lanes, upper + lanes, weight + lanes};
        ResizeRowReference(row0, row1, b, rest, count - lanes, out + lanes);
    }
}

template <class Ops>
void ResizeFlowRow(const float* row0, const float* row1, float b, const ResampleColumns& columns, int32_t count,
                   float factor, float* out) {
    using Vector = typename Ops::Vector;
    constexpr int32_t kPixels = Ops::kFlowPixels;
    constexpr int32_t kVectors = Ops::kFlowVectors;
    const int32_t lanes = Ops::FlowRowLanes(row0, row1, b, columns, count, factor);
    if (lanes < kPixels) {
        ResizeFlowRowReference(row0, row1, b, columns, count, factor, out);
        return;
    }
    const int32_t* lower = columns.lower;
    const int32_t* upper = columns.upper;
    const float* weight = columns.weight;
    const Vector bv = Ops::Set1(b);
    const Vector oneMinusB = Ops::Sub(Ops::Set1(1.0f), bv);
    const Vector factorV = Ops::Set1(factor);
    auto group = [&](int32_t x) __attribute__((always_inline)) {
        Vector a[kVectors];
        Vector p[4][kVectors];
        Ops::FlowWeights(weight + x, a);
        Ops::GatherFlow(row0, row1, lower + x, upper + x, p);
        Vector v[kVectors];
        for (int32_t k = 0; k < kVectors; ++k) {
            const Vector corners[4] = {p[0][k], p[1][k], p[2][k], p[3][k]};
            v[k] = Ops::Mul(BilinearLanes<Ops>(a[k], bv, oneMinusB, corners), factorV);
        }
        Ops::StoreFlow(out + 2 * x, v);
    };
    int32_t x = 0;
    for (; x + kPixels <= lanes; x += kPixels) group(x);
    if (x < lanes) group(lanes - kPixels);
    if (lanes < count) {
        const ResampleColumns rest{lower + lanes, upper + lanes, weight + lanes};
        ResizeFlowRowReference(row0, row1, b, rest, count - lanes, factor, out + 2 * lanes);
    }
}

}  // namespace upflow::flow_twins
