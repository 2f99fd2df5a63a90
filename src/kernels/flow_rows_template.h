// The loop of the flow rows' twins, written once for every instruction set.
//
// Flow rows. What they reorganise: Ops::kLanes consecutive flow rows at once,
// one row per lane. The column sums slide down row by row exactly as in the
// reference (col + (entering - leaving) per float), and each row's sums are
// kept in a transposed copy whose lanes are the rows; the window sums, the
// solve (with the reciprocal in double, per lane) and the stores then run on
// all rows together, each lane with the reference's operations for its own
// row. A block of more rows than lanes is taken kLanes rows at a time.
//
// An Ops provides, besides its vector vocabulary:
//   StoreTransposed(t, v)             v[r] holds floats i .. i + kLanes - 1 of
//                                     row r; float i + j's lanes go to
//                                     t + kLanes * j, lane r for row r
//   Reciprocal(det)                   per lane, float(1 / (double(det) + 0.001))
//   StorePairs(dx, dy, flowRows, rows, x)
//                                     (dx, dy) of lane r at flowRows[r] + 2 x,
//                                     for r < rows
//   kReferenceBelow                   blocks of fewer rows go to the reference
// and may provide coarse hooks, each found by its presence (the concepts
// below):
//   SlideFullBlock                    SlidesFullBlocks: the column slide of a full block
//                                     of kLanes rows is the Ops' own,
//                                     SlideFullBlock(col, saved, entering,
//                                     leaving, t, count, trusted) over floats
//                                     0 .. count - 1 (a multiple of kLanes,
//                                     at least kLanes; saved: a copy of col on
//                                     entry, unless trusted: the job's
//                                     rows fact, with which it need not guard),
//                                     which returns whether its guard passed
//                                     (without it, the loop below)
//   SolveFullBlock, SolvesWithScale   SolvesFullBlocks: the window sums and the solve of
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
//   LayBorderCells(t, rowFloats, radius)
//                                     LaysBorderCells: the radius + 1 border
//                                     cells on either side of the transposed
//                                     sums, copies of the first and the last
//                                     column (without it, the loop below)
//   StartWindowSums(t, radius, edgeCount, sums)
//                                     StartsWindowSums: the first window sums,
//                                     the first column's times edgeCount,
//                                     then + columns 1 .. radius - 1 in order
// and, where its float unit needs a range guard (an Ops that does not derive
// from Unguarded):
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
//
// The Ops of each instruction set lives in an anonymous namespace of the
// set's file and builds on the set's vector vocabulary (x86/vector_sse2.h,
// x86/vector_avx2.h, neon/vector_neon.h: Vector, kLanes, Load, Store,
// AlignedLoad, AlignedStore, Set1, Add, Sub, Mul, MulScalar); the template is
// instantiated there and nowhere else (the linkage rule, README.md).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <concepts>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kernels/flow_rows_kernels.h"

namespace upflow::flow_twins {


struct Unguarded {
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

// The optional hooks of a flow-rows Ops (see the head of this file), and
// whether it guards: an Ops without a guard derives from Unguarded.
template <class Ops>
concept SlidesFullBlocks = requires(float* col, const float* saved, const float* const* rows, float* t, int32_t count,
                                    bool trusted) {
    { Ops::SlideFullBlock(col, saved, rows, rows, t, count, trusted) } -> std::same_as<bool>;
};
template <class Ops>
concept SolvesFullBlocks = requires(float* sums, const float* in, int32_t x, float* const* flowRows, float scale) {
    { Ops::SolvesWithScale(scale) } -> std::same_as<bool>;
    { Ops::SolveFullBlock(sums, in, in, x, x, flowRows, scale) } -> std::same_as<int32_t>;
};
template <class Ops>
concept LaysBorderCells = requires(float* t, int32_t n) { Ops::LayBorderCells(t, n, n); };
template <class Ops>
concept StartsWindowSums = requires(const float* t, int32_t n, float e, typename Ops::Vector* sums) {
    Ops::StartWindowSums(t, n, e, sums);
};
template <class Ops>
inline constexpr bool kGuardedOps = !std::is_base_of_v<Unguarded, Ops>;
// A set that takes none of the hooks: the template's own loops, unguarded.
template <class Ops>
inline constexpr bool kTakesNoHooks = !kGuardedOps<Ops> && !SlidesFullBlocks<Ops> && !SolvesFullBlocks<Ops> &&
                                      !LaysBorderCells<Ops> && !StartsWindowSums<Ops>;

// kRows: the rows of the block when the caller knows them (kLanes for a full
// block), or 0 for job.rowCount. With them known the per-row tests vanish.
template <class Ops, int32_t kRows>
void FlowRowsLanes(const FlowRowsJob& job) {
    using Vector = typename Ops::Vector;
    constexpr int32_t kLanes = Ops::kLanes;
    constexpr bool kGuarded = kGuardedOps<Ops>;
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
    [[maybe_unused]] const bool trusted = kGuarded && Holds(job.rows);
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
    if constexpr (kRows == kLanes && SlidesFullBlocks<Ops>) {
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
    if constexpr (LaysBorderCells<Ops>) {
        Ops::LayBorderCells(t, rowFloats, radius);
    } else {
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
    if constexpr (StartsWindowSums<Ops>) {
        Ops::StartWindowSums(t, radius, edgeCount, sums);
    } else {
        for (int32_t c = 0; c < kMatrixFields; ++c) {
            sums[c] = Ops::MulScalar(Ops::AlignedLoad(t + kLanes * c), edgeCount);
        }
        for (int32_t j = 1; j < radius; ++j) {
            for (int32_t c = 0; c < kMatrixFields; ++c) {
                sums[c] = Ops::Add(sums[c], Ops::AlignedLoad(t + kLanes * (kMatrixFields * j + c)));
            }
        }
    }

    const Vector scale = Ops::Set1(job.scale);
    [[maybe_unused]] const Vector sumFloor = Ops::Set1(Ops::kSumFloor);
    [[maybe_unused]] const Vector differenceFloor = Ops::Set1(Ops::kDifferenceFloor);
    [[maybe_unused]] const Vector quotientFloor = Ops::Set1(Ops::kQuotientFloor);
    const float* in = t + kLanes * kMatrixFields * radius;
    const float* outgoing = t + kLanes * kMatrixFields * (-radius - 1);
    if constexpr (SolvesFullBlocks<Ops>) {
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

}  // namespace upflow::flow_twins
