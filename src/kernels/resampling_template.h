// The loops of the resampling rows' twins, written once for every instruction set.
//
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
// For them an Ops provides, besides its vector vocabulary:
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
#include <cstring>
#include <utility>

#include "kernels/resampling_kernels.h"

namespace upflow::flow_twins {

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
