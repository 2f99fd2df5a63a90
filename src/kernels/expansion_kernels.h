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

// Horizontal pass of column x and its coefficients, as the row's reference
// makes them: the moment rows q0, q1, q2 (kExpansionRadius columns readable
// either side of x) into the five fields at e. The six accumulators are double
// and each takes its terms in order of offset.
static inline void ExpansionPixel(const float* q0, const float* q1, const float* q2, int32_t x,
                                  const ExpansionConstants& k, float* e) {
    double b1 = static_cast<double>(q0[x] * k.g[0]);
    double b3 = static_cast<double>(q1[x] * k.g[0]);
    double b5 = static_cast<double>(q2[x] * k.g[0]);
    double b2 = 0.0;
    double b4 = 0.0;
    double b6 = 0.0;
    for (int32_t i = 1; i <= kExpansionRadius; ++i) {
        const float P = q0[x + i];
        const float Q = q0[x - i];
        const double t = static_cast<double>(P + Q);
        b1 += t * static_cast<double>(k.g[i]);
        b4 += t * static_cast<double>(k.xxg[i]);
        const float d0 = P - Q;
        b2 += static_cast<double>(d0 * k.xg[i]);
        const float s1 = q1[x + i] + q1[x - i];
        b3 += static_cast<double>(s1 * k.g[i]);
        const float d1 = q1[x + i] - q1[x - i];
        b6 += static_cast<double>(d1 * k.xg[i]);
        const float s2 = q2[x + i] + q2[x - i];
        b5 += static_cast<double>(s2 * k.g[i]);
    }
    e[kExpRy] = static_cast<float>(b3 * k.ig11);
    e[kExpRx] = static_cast<float>(b2 * k.ig11);
    e[kExpRyy] = static_cast<float>(b1 * k.ig03 + b5 * k.ig33);
    e[kExpRxx] = static_cast<float>(b1 * k.ig03 + b4 * k.ig33);
    e[kExpRxy] = static_cast<float>(b6 * k.ig55);
}

}  // namespace upflow
