// The matrix row's reference.
#include <cstddef>
#include <cstdint>

#include "kernels/expansion_kernels.h"
#include "kernels/matrix_kernels.h"

namespace upflow {

// Builds each pixel's system from the previous expansion at x and the current one sampled at x
// plus the flow. The twins repeat these products and sums in this order, so regrouping a float sum
// here can change bits they reproduce.
RangeFact MatrixRowReference(const MatrixRowSource& source, const float* r0Row, const float* flowRow,
                        int32_t y, int32_t x0, int32_t x1, const float* scale, float* out) {
    // The target's 2 x 2 neighbourhood lies in the plane when floor(px) is in
    // 0 .. w - 2 and floor(py) in 0 .. h - 2, that is when 0 <= px < w - 1 and
    // 0 <= py < h - 1 (false for NaN). Inside, px and py are not negative, so
    // their floor is the cut toward zero.
    const float lastX = static_cast<float>(source.width - 1);
    const float lastY = static_cast<float>(source.height - 1);
    const float row = static_cast<float>(y);
    for (int32_t x = x0; x < x1; ++x) {
        const float dx = flowRow[2 * x];
        const float dy = flowRow[2 * x + 1];
        const float px = static_cast<float>(x) + dx;
        const float py = row + dy;
        const float* p0 = r0Row + kExpansionFields * x;

        float ayy;
        float axx;
        float axy;
        float by;
        float bx;
        // With a width of 640, lastX is 639: px = 638.5 blends columns 638 and 639, while px = 639
        // is outside because it would need column 640. Testing before the casts also keeps NaN and
        // huge targets out of the integer conversion, where they would be undefined.
        if (px >= 0.0f && px < lastX && py >= 0.0f && py < lastY) {
            const int32_t ix = static_cast<int32_t>(px);
            const int32_t iy = static_cast<int32_t>(py);
            const float fx = px - static_cast<float>(ix);
            const float fy = py - static_cast<float>(iy);
            const float gx = 1.0f - fx;
            const float gy = 1.0f - fy;
            // The four weights sum to 1 up to rounding: fx = 0.25 and fy = 0.5 give 0.375, 0.125,
            // 0.375 and 0.125.
            const float a00 = gx * gy;
            const float a01 = fx * gy;
            const float a10 = gx * fy;
            const float a11 = fx * fy;
            const float* s00 = source.r1 + static_cast<ptrdiff_t>(iy) * source.r1Step +
                               static_cast<ptrdiff_t>(kExpansionFields) * ix;
            const float* s01 = s00 + kExpansionFields;
            const float* s10 = s00 + source.r1Step;
            const float* s11 = s10 + kExpansionFields;
            float s[kExpansionFields];
            for (int32_t c = 0; c < kExpansionFields; ++c) {
                const float t00 = a00 * s00[c];
                const float t01 = a01 * s01[c];
                const float t10 = a10 * s10[c];
                const float t11 = a11 * s11[c];
                const float top = t00 + t01;
                const float three = top + t10;
                s[c] = three + t11;
            }
            const float syy = p0[kExpRyy] + s[kExpRyy];
            const float sxx = p0[kExpRxx] + s[kExpRxx];
            const float sxy = p0[kExpRxy] + s[kExpRxy];
            ayy = syy * 0.5f;
            axx = sxx * 0.5f;
            // Averages the two expansions and halves the cross term, which fills both off-diagonal
            // places of A: 0.8 and 0.4 give 0.3. The outside branch has one expansion, so it only
            // halves.
            axy = sxy * 0.25f;
            by = s[kExpRy];
            bx = s[kExpRx];
        } else {
            ayy = p0[kExpRyy];
            axx = p0[kExpRxx];
            axy = p0[kExpRxy] * 0.5f;
            by = 0.0f;
            bx = 0.0f;
        }

        const float ayyDy = ayy * dy;
        const float axyDx = axy * dx;
        // The right side is A times the current flow plus half the drop in the linear term. With
        // ayy = 2, axy = 0, dy = 1.5 and dby = 0.5, ey is 3.25.
        const float dby = p0[kExpRy] - by;
        const float halfDby = dby * 0.5f;
        const float ySum = ayyDy + axyDx;
        float ey = ySum + halfDby;
        const float axyDy = axy * dy;
        const float axxDx = axx * dx;
        const float dbx = p0[kExpRx] - bx;
        const float halfDbx = dbx * 0.5f;
        const float xSum = axyDy + axxDx;
        float ex = xSum + halfDbx;

        // Unlike the row pointers, scale starts at x0. A and e both take k, so the stored products
        // shrink by its square: k = 0.5 leaves a quarter.
        const float k = scale[x - x0];
        if (k != 1.0f) {
            ey = ey * k;
            ex = ex * k;
            ayy = ayy * k;
            axx = axx * k;
            axy = axy * k;
        }

        const float ayy2 = ayy * ayy;
        const float axy2 = axy * axy;
        const float axx2 = axx * axx;
        const float diag = ayy + axx;
        const float ayyEy = ayy * ey;
        const float axyEx = axy * ex;
        const float axyEy = axy * ey;
        const float axxEx = axx * ex;
        float* o = out + kMatrixFields * x;
        o[kMatGyy] = ayy2 + axy2;
        // A is symmetric, so the off-diagonal sum ayy * axy + axy * axx factors into one product.
        o[kMatGxy] = diag * axy;
        o[kMatGxx] = axx2 + axy2;
        o[kMatHy] = ayyEy + axyEx;
        o[kMatHx] = axyEy + axxEx;
    }
    // It watches no range: what it makes is not promised.
    return RangeFact::kUnknown;
}

}  // namespace upflow
