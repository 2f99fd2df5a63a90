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
// and, where its float unit needs a range guard (kGuarded true):
//   Mask, AllLanes(), AtLeast(mask, v, floor)   mask and |v| >= floor per lane
//                                     (false for NaN)
//   AllSet(mask)                      whether every lane passed
//   kColumnFloor, kSumFloor, kDifferenceFloor, kQuotientFloor
//                                     the least magnitudes the guard admits:
//                                     the column sums and the rows that enter
//                                     and leave them, the window sums, det,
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

#include "flow/flow_kernels.h"
#include "flow/flow_update.h"

namespace upflow::flow_twins {

struct Unguarded {
    static constexpr bool kGuarded = false;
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

template <class Ops>
void FlowRowsLanes(const FlowRowsJob& job) {
    using Vector = typename Ops::Vector;
    constexpr int32_t kLanes = Ops::kLanes;
    constexpr bool kGuarded = Ops::kGuarded;
    const int32_t width = job.width;
    const int32_t radius = job.radius;
    const int32_t rows = job.rowCount;
    const int32_t rowFloats = kMatrixFields * width;
    const int32_t border = kMatrixFields * (radius + 1);
    // Transposed sums, in the caller's scratch from its first 32-byte
    // boundary: float i of the row (border cells included, from -border) at
    // colT + kLanes * (i + border), one lane per row. A guarded block keeps a
    // copy of the sums after them.
    static_assert(kLanes <= kFlowRowBlock);
    float* colT = job.scratch + ((32 - reinterpret_cast<uintptr_t>(job.scratch) % 32) % 32) / sizeof(float);
    float* t = colT + kLanes * border;
    float* col = job.col;
    [[maybe_unused]] float* saved = colT + kColumnSumCells * kMatrixFields * kLanes;
    if constexpr (kGuarded) {
        std::memcpy(saved, col, sizeof(float) * static_cast<size_t>(rowFloats));
    }

    [[maybe_unused]] const Vector columnFloor = Ops::Set1(Ops::kColumnFloor);
    [[maybe_unused]] typename Ops::Mask clean = Ops::AllLanes();
    int32_t i = 0;
    for (; i + kLanes <= rowFloats; i += kLanes) {
        Vector v[kLanes];
        Vector sum = Ops::Load(col + i);
        if constexpr (kGuarded) clean = Ops::AtLeast(clean, sum, columnFloor);
        for (int32_t r = 0; r < kLanes; ++r) {
            if (r < rows) {
                const Vector e = Ops::Load(job.entering[r] + i);
                const Vector l = Ops::Load(job.leaving[r] + i);
                if constexpr (kGuarded) clean = Ops::AtLeast(Ops::AtLeast(clean, e, columnFloor), l, columnFloor);
                sum = Ops::Add(sum, Ops::Sub(e, l));
            }
            v[r] = sum;
        }
        Ops::Store(col + i, sum);
        Ops::StoreTransposed(t + kLanes * i, v);
    }
    bool inRange = true;
    if constexpr (kGuarded) inRange = Ops::AllSet(clean);
    for (; i < rowFloats && inRange; ++i) {
        float sum = col[i];
        if constexpr (kGuarded) inRange = !(std::fabs(sum) < Ops::kColumnFloor);
        for (int32_t r = 0; r < kLanes; ++r) {
            if (r < rows) {
                const float e = job.entering[r][i];
                const float l = job.leaving[r][i];
                if constexpr (kGuarded) {
                    inRange = inRange && !(std::fabs(e) < Ops::kColumnFloor) &&
                              !(std::fabs(l) < Ops::kColumnFloor) && e == e && l == l && sum == sum;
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
    // Border cells repeat the edge columns.
    for (int32_t b = 0; b < border; ++b) {
        Ops::AlignedStore(t + kLanes * (-1 - b), Ops::AlignedLoad(t + kLanes * (kMatrixFields - 1 - b)));
        Ops::AlignedStore(t + kLanes * (rowFloats + b),
                          Ops::AlignedLoad(t + kLanes * (rowFloats + b - kMatrixFields)));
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
    for (int32_t x = 0; x < width; ++x) {
        const float* in = t + kLanes * kMatrixFields * (x + radius);
        const float* outgoing = t + kLanes * kMatrixFields * (x - radius - 1);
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
                    SolvePixel(pixelSums, job.scale, job.flowRows[r] + 2 * x);
                }
                continue;
            }
        }
        Ops::StorePairs(dx, dy, job.flowRows, rows, x);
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
        FlowRowsLanes<Ops>(part);
    }
}

}  // namespace upflow::flow_twins
