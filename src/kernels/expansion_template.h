// The loop of the expansion row's twins, written once for every instruction set.
//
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
// For it an Ops provides, besides its vector vocabulary:
//   Weights, MakeWeights(k)           the tables g, xg, xxg as its multiplies
//                                     take them
//   Weigh<table, i>(v, w)             v times entry i of table (0 g, 1 xg,
//                                     2 xxg)
//   WeighAdd<table, i>(acc, v, w)     acc + (v times entry i of table), the
//                                     product rounded before the sum
//   kPartColumns                      columns whose parts are made before the
//                                     accumulators take them (a multiple of
//                                     kLanes)
// and may provide coarse hooks, each found by its presence (the concepts
// below); without any, part j of column c is laid down at j kPartColumns + c
// (aligned stores) and the columns are done one by one:
//   StorePixelsOf(p, kd, out)         KeepsPartsInRegisters: a full group's
//                                     parts go from registers to kLanes
//                                     pixels; only a last partial group's are
//                                     laid down
//   StoreParts(p, at),                LaysPartsByColumn: part j of column c
//   ColumnPixels(parts, count, kd, out)  at j + c kExpansionParts, StoreParts
//                                     laying down kLanes columns from column
//                                     `at`, ColumnPixels making count pixels
//                                     from them
//   LayDownParts(q0, q1, q2, x, groups, w, parts)
//                                     LaysDownParts (with LaysPartsByColumn):
//                                     the Ops lays down the parts of `groups`
//                                     groups of kLanes columns from x itself
//   kPixelLanes, StorePixels(parts, kd, out)
//                                     StoresPixelLanes: that many pixels from
//                                     their parts (part j at j kPartColumns),
//                                     in double lanes; a stretch's last few
//                                     pixels too, into a scratch record of
//                                     which only those pixels are copied out
//   Moments(rows, width, columns, k, w, q0, q1, q2)
//                                     MakesMoments: the Ops makes the vertical
//                                     moments of the columns itself and
//                                     repeats the edges they reach, as
//                                     RepeatEdgeMoments (q1 and q2 lie as far
//                                     apart as q0 and q1)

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
#include <type_traits>
#include <utility>

#include "kernels/expansion_kernels.h"

namespace upflow::flow_twins {

// The expansion's weights as one broadcast vector per entry, for an Ops
// (which derives from this) whose multiplies take two vectors.
template <class Ops>
struct BroadcastWeights {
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

// The per-pixel steps live in expansion_kernels.h: ExpansionParts (what the
// horizontal pass below makes per lane) and ExpansionCoefficientsOf (the one
// statement of the coefficients' order, which every set's pixels take).
using upflow::ExpansionCoefficients;
using upflow::ExpansionCoefficientsOf;
using upflow::ExpansionDoubles;
using upflow::kExpansionParts;
using upflow::ScalarDoubles;
using upflow::WidenExpansionConstants;

// Calls f.template operator()<i>() for the offsets i = 1 .. kExpansionRadius
// in order, so that each offset's weights are known when it is compiled.
template <class F>
inline void ForEachOffset(F&& f) {
    [&]<int... I>(std::integer_sequence<int, I...>) {
        (f.template operator()<I + 1>(), ...);
    }(std::make_integer_sequence<int, kExpansionRadius>{});
}

// The optional hooks of an expansion Ops (see the head of this file).
template <class Ops>
concept KeepsPartsInRegisters = requires(const typename Ops::Vector* p, const ExpansionDoubles& kd, float* out) {
    Ops::StorePixelsOf(p, kd, out);
};
template <class Ops>
concept LaysPartsByColumn = requires(const typename Ops::Vector* p, const float* parts, int32_t count,
                                     const ExpansionDoubles& kd, float* out) {
    Ops::StoreParts(p, out);
    Ops::ColumnPixels(parts, count, kd, out);
};
template <class Ops>
concept LaysDownParts = LaysPartsByColumn<Ops> && requires(const float* q, int32_t n, const typename Ops::Weights& w,
                                                            float* parts) {
    Ops::LayDownParts(q, q, q, n, n, w, parts);
};
template <class Ops>
concept StoresPixelLanes = requires(const float* parts, const ExpansionDoubles& kd, float* out) {
    Ops::StorePixels(parts, kd, out);
    requires Ops::kPixelLanes > 0;
};

template <class Ops>
concept MakesMoments = requires(const float* const* rows, int32_t n, MomentColumns c, const ExpansionConstants& k,
                                const typename Ops::Weights& w, float* q) {
    Ops::Moments(rows, n, c, k, w, q, q, q);
};

template <class Ops>
void ExpansionRow(const float* const* rows, int32_t width, int32_t x0, int32_t x1,
                  const ExpansionConstants& constants, float* out) {
    using Vector = typename Ops::Vector;
    constexpr int32_t kLanes = Ops::kLanes;
    constexpr int32_t r = kExpansionRadius;
    static_assert(Ops::kPartColumns % kLanes == 0);
    // A copy, which the stores to out cannot change, so that the tables stay
    // in registers instead of being read again after every store; an Ops
    // that makes the moments itself reads the tables only before its first
    // store and needs none.
    using Tables = std::conditional_t<MakesMoments<Ops>, const ExpansionConstants&, const ExpansionConstants>;
    Tables k = constants;
    // The three moment rows, evenly spaced.
    alignas(32) float moments[3][kFlowKernelMaxWidth + 2 * r + kLanes];
    float* q0 = moments[0] + r;
    float* q1 = moments[1] + r;
    float* q2 = moments[2] + r;
    const typename Ops::Weights w = Ops::MakeWeights(k);

    const MomentColumns columns = MomentColumnsOf(width, x0, x1);
    int32_t x = columns.first;
    if constexpr (MakesMoments<Ops>) {
        Ops::Moments(rows, width, columns, k, w, q0, q1, q2);
        x = columns.end;
    }
    // The last group overlaps the one before rather than leaving its columns
    // to the scalar loop: a column's moments have the same bits whichever
    // group makes them, so writing some twice changes nothing.
    const int32_t lastGroup = columns.end - kLanes;
    for (; !MakesMoments<Ops> && x < columns.end && lastGroup >= columns.first; x += kLanes) {
        if (x > lastGroup) x = lastGroup;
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
    if constexpr (!MakesMoments<Ops>) {
        RepeatEdgeMoments(q0, q1, q2, width, columns);
    }
    // A last group of fewer than kLanes columns reads past the moments made.
    const int32_t made = columns.end == width ? width + r : columns.end;
    for (int32_t i = made; i < made + kLanes - 1; ++i) {
        q0[i] = 0.0f;
        q1[i] = 0.0f;
        q2[i] = 0.0f;
    }

    const ExpansionDoubles kd = WidenExpansionConstants(k);
    constexpr int32_t kPartStride = LaysPartsByColumn<Ops> ? 1 : Ops::kPartColumns;
    constexpr int32_t kColumnStride = LaysPartsByColumn<Ops> ? kExpansionParts : 1;
    alignas(32) float parts[kExpansionParts * kPartStride + Ops::kPartColumns * kColumnStride];
    for (int32_t c0 = x0; c0 < x1; c0 += Ops::kPartColumns) {
        const int32_t c1 = x1 - c0 < Ops::kPartColumns ? x1 : c0 + Ops::kPartColumns;
        if constexpr (LaysDownParts<Ops>) {
            Ops::LayDownParts(q0, q1, q2, c0, (c1 - c0 + kLanes - 1) / kLanes, w, parts);
        }
        for (x = c0; !LaysDownParts<Ops> && x < c1; x += kLanes) {
            // Part j of these columns: kept for StoreParts, or laid down at
            // once (which spares the registers).
            Vector p[kExpansionParts];
            const bool inRegisters = KeepsPartsInRegisters<Ops> && x + kLanes <= c1;
            auto put = [&](int32_t j, Vector v) {
                if constexpr (KeepsPartsInRegisters<Ops>) {
                    p[j] = v;
                    if (!inRegisters) Ops::AlignedStore(parts + kPartStride * j + (x - c0), v);
                } else if constexpr (LaysPartsByColumn<Ops>) {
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
                // ExpansionParts, per lane.
                const int32_t at = ExpansionOffsetPart(i);
                put(at, Ops::Add(P, Q));
                put(at + 1, Ops::template Weigh<1, i>(Ops::Sub(P, Q), w));
                put(at + 2, Ops::template Weigh<0, i>(Ops::Add(A1, B1), w));
                put(at + 3, Ops::template Weigh<1, i>(Ops::Sub(A1, B1), w));
                put(at + 4, Ops::template Weigh<0, i>(Ops::Add(A2, B2), w));
            });
            if constexpr (LaysPartsByColumn<Ops>) {
                Ops::StoreParts(p, parts + kColumnStride * (x - c0));
            }
            if constexpr (KeepsPartsInRegisters<Ops>) {
                if (inRegisters) Ops::StorePixelsOf(p, kd, out + kExpansionFields * x);
            }
        }
        x = c0;
        if constexpr (KeepsPartsInRegisters<Ops>) {
            x = c0 + (c1 - c0) / kLanes * kLanes;
        }
        if constexpr (StoresPixelLanes<Ops>) {
            for (; x + Ops::kPixelLanes <= c1; x += Ops::kPixelLanes) {
                Ops::StorePixels(parts + (x - c0), kd, out + kExpansionFields * x);
            }
            // The last few columns in lanes too: their parts are made (the
            // group's lanes past c1 hold columns that are never stored), and
            // each lane is one pixel, so only the pixels wanted are copied out.
            if (x < c1) {
                float tail[kExpansionFields * Ops::kPixelLanes];
                Ops::StorePixels(parts + (x - c0), kd, tail);
                std::memcpy(out + kExpansionFields * x, tail, sizeof(float) * kExpansionFields * (c1 - x));
                x = c1;
            }
        }
        if constexpr (LaysPartsByColumn<Ops>) {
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

}  // namespace upflow::flow_twins
