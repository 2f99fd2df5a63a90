// The polynomial expansion's row kernel: the local quadratic fit of one row,
// its reference and the two per-pixel steps the twins share with it.
#pragma once

#include <cstdint>

#include "common/image.h"
#include "kernels/kernel_set.h"

namespace upflow {

// The fixed tables and the four entries of the inverse moment matrix.
struct ExpansionConstants {
    float g[6];
    float xg[6];
    float xxg[6];
    double ig11;
    double ig03;
    double ig33;
    double ig55;
};

// One row of the expansion, or a stretch of it: rows[i] is the source row
// y - 5 + i (the caller repeats the first and last rows past the edges), width
// floats each; out (pixel 0 of the row) gets (ry, rx, ryy, rxx, rxy) for the
// pixels x0 .. x1 - 1 (0 <= x0 < x1 <= width) and nothing else. The columns
// beyond the row's ends repeat its edge columns whatever the stretch, so a
// stretch has the bits of the same pixels of the whole row.
using ExpansionRowKernel = void (*)(const float* const* rows, int32_t width, int32_t x0, int32_t x1,
                                    const ExpansionConstants& k, float* out);

// Whether a set's expansion row takes a source: every value of its rows 0 ..
// height - 1 (step floats apart, width floats each). A set whose float unit
// takes every value has none; one that flushes subnormals (NEON) checks each
// source once, and a source that fails goes to the reference.
using ExpansionSourceCheck = bool (*)(const float* data, int32_t step, int32_t width, int32_t height);

// The reference (expansion_reference.cpp).
void ExpansionRowReference(const float* const* rows, int32_t width, int32_t x0, int32_t x1,
                           const ExpansionConstants& k, float* out);

// Fields of a pixel in an expansion plane (five floats per pixel).
enum ExpansionField : int32_t {
    kExpRy = 0,   // coefficient of y
    kExpRx = 1,   // coefficient of x
    kExpRyy = 2,  // coefficient of y^2
    kExpRxx = 3,  // coefficient of x^2
    kExpRxy = 4,  // coefficient of x*y
};
inline constexpr int32_t kExpansionFields = 5;

// The fit window reaches this many pixels either side of the fitted pixel.
inline constexpr int32_t kExpansionRadius = 5;
// Widest source the expansion's row buffer serves: the frame width.
inline constexpr int32_t kExpansionMaxWidth = kFrameWidth;

// The expansion row's two steps that its SIMD twins share with the reference.
// Static, not merely inline: each instruction-set file keeps its own copy,
// compiled for its own instructions, which the linker never hands to another.

// Vertical moments of column x, as the row's vertical pass makes them: the
// centre row times g[0], then per offset i in order the sum and difference of
// rows 5 - i and 5 + i times the tables.
static inline void ExpansionColumnMoments(const float* const* rows, int32_t x, const ExpansionConstants& k,
                                          float* q0, float* q1, float* q2) {
    constexpr int32_t r = kExpansionRadius;
    float s0 = rows[r][x] * k.g[0];
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (int32_t i = 1; i <= r; ++i) {
        const float a = rows[r - i][x];
        const float b = rows[r + i][x];
        const float t = a + b;
        const float d = b - a;
        const float p0 = k.g[i] * t;
        const float p1 = d * k.xg[i];
        const float p2 = k.xxg[i] * t;
        s0 = s0 + p0;
        s1 = s1 + p1;
        s2 = s2 + p2;
    }
    q0[x] = s0;
    q1[x] = s1;
    q2[x] = s2;
}

// The columns whose vertical moments the pixels x0 .. x1 - 1 of a row of
// `width` read: first .. end - 1.
struct MomentColumns {
    int32_t first;
    int32_t end;
};

static inline MomentColumns MomentColumnsOf(int32_t width, int32_t x0, int32_t x1) {
    return MomentColumns{x0 > kExpansionRadius ? x0 - kExpansionRadius : 0,
                         x1 + kExpansionRadius < width ? x1 + kExpansionRadius : width};
}

// The kExpansionRadius columns beyond either edge of the three moment rows
// repeat the edge columns, for the horizontal pass; only the edges that the
// columns `c` reach are needed.
static inline void RepeatEdgeMoments(float* q0, float* q1, float* q2, int32_t width, MomentColumns c) {
    for (int32_t i = 1; i <= kExpansionRadius; ++i) {
        if (c.first == 0) {
            q0[-i] = q0[0];
            q1[-i] = q1[0];
            q2[-i] = q2[0];
        }
        if (c.end == width) {
            q0[width - 1 + i] = q0[width - 1];
            q1[width - 1 + i] = q1[width - 1];
            q2[width - 1 + i] = q2[width - 1];
        }
    }
}

// The expansion's tables in double, as the accumulators multiply by them.
struct ExpansionDoubles {
    double g[kExpansionRadius + 1];
    double xxg[kExpansionRadius + 1];
    double ig11;
    double ig03;
    double ig33;
    double ig55;
};

static inline ExpansionDoubles WidenExpansionConstants(const ExpansionConstants& k) {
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

// A column's horizontal pass in two steps, which every twin keeps: its
// single-precision parts, then the double accumulators and coefficients.
//
// The parts of column x, 28 floats: the three centre products q0 g0, q1 g0,
// q2 g0, then per offset i = 1 .. 5, at ExpansionOffsetPart(i), the five
// P + Q, (P - Q) xg, (q1 sum) g, (q1 difference) xg and (q2 sum) g, where
// P = q0[x + i], Q = q0[x - i] and a sum or difference is q[x + i] with
// q[x - i]. The twins make them kLanes columns at a time, with these very
// operations per lane.
inline constexpr int32_t kExpansionParts = 3 + 5 * kExpansionRadius;
static inline constexpr int32_t ExpansionOffsetPart(int32_t i) {
    return 3 + 5 * (i - 1);
}

static inline void ExpansionParts(const float* q0, const float* q1, const float* q2, int32_t x,
                                  const ExpansionConstants& k, float parts[kExpansionParts]) {
    parts[0] = q0[x] * k.g[0];
    parts[1] = q1[x] * k.g[0];
    parts[2] = q2[x] * k.g[0];
    for (int32_t i = 1; i <= kExpansionRadius; ++i) {
        float* at = parts + ExpansionOffsetPart(i);
        const float P = q0[x + i];
        const float Q = q0[x - i];
        at[0] = P + Q;
        at[1] = (P - Q) * k.xg[i];
        at[2] = (q1[x + i] + q1[x - i]) * k.g[i];
        at[3] = (q1[x + i] - q1[x - i]) * k.xg[i];
        at[4] = (q2[x + i] + q2[x - i]) * k.g[i];
    }
}

// Double arithmetic one pixel at a time; an instruction set's double lanes
// give the same operations on their Value. In an anonymous namespace, so
// that every file keeps its own copy (the linkage rule, README.md).
namespace {
struct ScalarDoubles {
    using Value = double;
    static Value Widen(const float* p) { return static_cast<double>(*p); }
    static Value Set1(double v) { return v; }
    static Value Add(Value a, Value b) { return a + b; }
    static Value Mul(Value a, Value b) { return a * b; }
};
}  // namespace

// The one statement of the coefficients' order of operations. From a
// pixel's parts (part(j) gives part j widened to D's double Value, one pixel
// or D's lanes of pixels), one accumulator after the other, each adding its
// terms in order of offset:
//   b1 = part 0, then + t g[i] per offset (t = the offset's P + Q);
//   b4 = 0, then + t xxg[i];
//   b2 = 0, b3 = part 1, b6 = 0, b5 = part 2, then + the offset's
//   (P - Q) xg, (q1 sum) g, (q1 difference) xg, (q2 sum) g respectively;
//   ry = b3 ig11, rx = b2 ig11, ryy = b1 ig03 + b5 ig33,
//   rxx = b1 ig03 + b4 ig33, rxy = b6 ig55.
// Every product is rounded before its sum. The reference (ExpansionPixel)
// takes it with ScalarDoubles, the x86 twins with their double lanes, and
// the NEON asm (neon/expansion_neon.S) writes the same steps out.
template <class D, class Part>
static inline void ExpansionCoefficientsOf(const Part& part, const ExpansionDoubles& kd,
                                           typename D::Value e[kExpansionFields]) {
    using Value = typename D::Value;
    constexpr int32_t r = kExpansionRadius;
    Value t[r + 1];
    for (int32_t i = 1; i <= r; ++i) t[i] = part(ExpansionOffsetPart(i));
    Value b1 = part(0);
    for (int32_t i = 1; i <= r; ++i) b1 = D::Add(b1, D::Mul(t[i], D::Set1(kd.g[i])));
    Value b4 = D::Set1(0.0);
    for (int32_t i = 1; i <= r; ++i) b4 = D::Add(b4, D::Mul(t[i], D::Set1(kd.xxg[i])));
    Value b2 = D::Set1(0.0);
    for (int32_t i = 1; i <= r; ++i) b2 = D::Add(b2, part(ExpansionOffsetPart(i) + 1));
    Value b3 = part(1);
    for (int32_t i = 1; i <= r; ++i) b3 = D::Add(b3, part(ExpansionOffsetPart(i) + 2));
    Value b6 = D::Set1(0.0);
    for (int32_t i = 1; i <= r; ++i) b6 = D::Add(b6, part(ExpansionOffsetPart(i) + 3));
    Value b5 = part(2);
    for (int32_t i = 1; i <= r; ++i) b5 = D::Add(b5, part(ExpansionOffsetPart(i) + 4));
    const Value b1ig03 = D::Mul(b1, D::Set1(kd.ig03));
    e[kExpRy] = D::Mul(b3, D::Set1(kd.ig11));
    e[kExpRx] = D::Mul(b2, D::Set1(kd.ig11));
    e[kExpRyy] = D::Add(b1ig03, D::Mul(b5, D::Set1(kd.ig33)));
    e[kExpRxx] = D::Add(b1ig03, D::Mul(b4, D::Set1(kd.ig33)));
    e[kExpRxy] = D::Mul(b6, D::Set1(kd.ig55));
}

// The coefficients of parts laid down `stride` floats apart from p.
template <class D>
static inline void ExpansionCoefficients(const float* p, int32_t stride, const ExpansionDoubles& kd,
                                         typename D::Value e[kExpansionFields]) {
    ExpansionCoefficientsOf<D>([p, stride](int32_t j) { return D::Widen(p + j * stride); }, kd, e);
}

// Horizontal pass of column x and its coefficients, as the row's reference
// makes them: the moment rows q0, q1, q2 (kExpansionRadius columns readable
// either side of x) into the five fields at e, through the two steps above.
static inline void ExpansionPixel(const float* q0, const float* q1, const float* q2, int32_t x,
                                  const ExpansionConstants& k, const ExpansionDoubles& kd, float* e) {
    float parts[kExpansionParts];
    ExpansionParts(q0, q1, q2, x, k, parts);
    double c[kExpansionFields];
    ExpansionCoefficients<ScalarDoubles>(parts, 1, kd, c);
    for (int32_t f = 0; f < kExpansionFields; ++f) {
        e[f] = static_cast<float>(c[f]);
    }
}

}  // namespace upflow
