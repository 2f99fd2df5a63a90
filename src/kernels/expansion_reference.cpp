// The expansion row's reference.
#include <cstdint>

#include "kernels/expansion_kernels.h"

namespace upflow {

void ExpansionRowReference(const float* const* rows, int32_t width, int32_t x0, int32_t x1,
                           const ExpansionConstants& constants, float* out) {
    // A copy, which the stores to out cannot change, so that the tables stay
    // in registers instead of being read again after every store.
    const ExpansionConstants k = constants;
    // Vertical moments of the row, one buffer per moment, each with
    // kExpansionRadius extra columns either side for the horizontal pass.
    alignas(64) float q0Buffer[kExpansionMaxWidth + 2 * kExpansionRadius];
    alignas(64) float q1Buffer[kExpansionMaxWidth + 2 * kExpansionRadius];
    alignas(64) float q2Buffer[kExpansionMaxWidth + 2 * kExpansionRadius];
    float* q0 = q0Buffer + kExpansionRadius;
    float* q1 = q1Buffer + kExpansionRadius;
    float* q2 = q2Buffer + kExpansionRadius;
    const float* g = k.g;
    const float* xg = k.xg;
    const float* xxg = k.xxg;
    const MomentColumns columns = MomentColumnsOf(width, x0, x1);

    // Vertical pass: rows[5] is the centre, rows[5 - i] and rows[5 + i] the
    // rows i above and below it.
    const float* centre = rows[kExpansionRadius];
    for (int32_t x = columns.first; x < columns.end; ++x) {
        q0[x] = centre[x] * g[0];
        q1[x] = 0.0f;
        q2[x] = 0.0f;
    }
    for (int32_t i = 1; i <= kExpansionRadius; ++i) {
        const float* A = rows[kExpansionRadius - i];
        const float* B = rows[kExpansionRadius + i];
        const float gk = g[i];
        const float xgk = xg[i];
        const float xxgk = xxg[i];
        for (int32_t x = columns.first; x < columns.end; ++x) {
            const float t = A[x] + B[x];
            const float d = B[x] - A[x];
            const float p0 = gk * t;
            const float p1 = d * xgk;
            const float p2 = xxgk * t;
            q0[x] = q0[x] + p0;
            q1[x] = q1[x] + p1;
            q2[x] = q2[x] + p2;
        }
    }

    // Columns beyond the edges repeat the edge columns.
    RepeatEdgeMoments(q0, q1, q2, width, columns);

    // Horizontal pass and the coefficients.
    const ExpansionDoubles kd = WidenExpansionConstants(k);
    for (int32_t x = x0; x < x1; ++x) {
        ExpansionPixel(q0, q1, q2, x, k, kd, out + kExpansionFields * x);
    }
}

}  // namespace upflow
