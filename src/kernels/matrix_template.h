// The loop of the matrix row's twins, written once for every instruction set.
//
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
// For it an Ops provides, besides its vector vocabulary:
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

#include "kernels/expansion_kernels.h"
#include "kernels/matrix_kernels.h"

namespace upflow::flow_twins {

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

// It promises nothing of its values (kUnknown): the sets it serves need no
// range in the flow rows.
template <class Ops>
RangeFact MatrixRow(const MatrixRowSource& source, const float* r0Row, const float* flowRow, int32_t y, int32_t x0,
               int32_t x1, const float* scale, float* out) {
    MatrixRowLanes<Ops>(source, r0Row, flowRow, y, x0, x1, scale, out);
    return RangeFact::kUnknown;
}

}  // namespace upflow::flow_twins
