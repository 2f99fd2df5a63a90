#include "kernel_census.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "flow/gaussian_blur.h"
#include "flow/flow_update.h"
#include "flow/polynomial_expansion.h"

namespace upflow::census {
namespace {

// One step of a hand count: what the reference does, its operations by kind,
// and how often it runs.
struct Step {
    const char* what;
    int64_t single;
    int64_t dbl;
    int64_t conversions;
    int64_t times;
};

FloorCount Sum(const std::vector<Step>& steps) {
    FloorCount total;
    for (const Step& s : steps) {
        total = total + FloorCount{s.single * s.times, s.dbl * s.times, s.conversions * s.times, 0};
    }
    return total;
}

void ExpectSame(const FloorCount& formula, const FloorCount& hand) {
    EXPECT_EQ(formula.single, hand.single);
    EXPECT_EQ(formula.dbl, hand.dbl);
    EXPECT_EQ(formula.conversions, hand.conversions);
    EXPECT_EQ(formula.bytes, hand.bytes);
}

// An expansion row of 3 pixels, walked through ExpansionColumnMoments and
// ExpansionPixel line by line: 5 offsets per pixel.
TEST(KernelCensus, ExpansionRowFloorIsTheHandCount) {
    constexpr int64_t w = 3;
    constexpr int64_t offsets = 5 * w;
    const std::vector<Step> steps = {
        {"g[i], xxg[i] widened once a call", 0, 0, 1, 10},
        {"s0 = centre g[0]", 1, 0, 0, w},
        {"t = a + b, d = b - a", 2, 0, 0, offsets},
        {"s0, s1, s2 += product (multiply-accumulate)", 3, 0, 0, offsets},
        {"b1, b3, b5 start: product, widened", 1, 0, 1, 3 * w},
        {"t = P + Q, widened; b1 += t g, b4 += t xxg", 1, 2, 1, offsets},
        {"P - Q, times xg, widened, into b2", 2, 1, 1, offsets},
        {"q1 sum, times g, widened, into b3", 2, 1, 1, offsets},
        {"q1 difference, times xg, widened, into b6", 2, 1, 1, offsets},
        {"q2 sum, times g, widened, into b5", 2, 1, 1, offsets},
        {"ry = b3 ig11, rx = b2 ig11, rxy = b6 ig55", 0, 3, 0, w},
        {"b1 ig03, kept for ryy and rxx", 0, 1, 0, w},
        {"ryy, rxx: b5 ig33, b4 ig33 added to it (multiply-accumulates)", 0, 2, 0, w},
        {"five coefficients rounded to float", 0, 0, 5, w},
    };
    ExpectSame(ExpansionRowFloor(3), Sum(steps));
    // (3 x 74) / 4 + 3 x 36 + (3 x 33 + 10)
    EXPECT_DOUBLE_EQ(FloorInstructions(ExpansionRowFloor(3)), 55.5 + 108 + 109);
}

// A matrix row of one pixel of each kind, walked through MatrixRowReference.
TEST(KernelCensus, MatrixRowFloorIsTheHandCount) {
    // Inside, border scale not 1.
    const std::vector<Step> inside = {
        {"y, w - 1, h - 1 to float, once a call", 1, 0, 0, 3},
        {"x to float, px, py", 3, 0, 0, 1},
        {"px >= 0, px < w - 1, py >= 0, py < h - 1", 4, 0, 0, 1},
        {"ix, iy and back to float; fx, fy; 1 - fx, 1 - fy", 8, 0, 0, 1},
        {"a00, a01, a10, a11", 4, 0, 0, 1},
        {"per field: a00 s00, then three multiply-accumulates", 4, 0, 0, 5},
        {"syy, sxx, sxy; times 0.5, 0.5, 0.25", 6, 0, 0, 1},
        {"ey: ayy dy, + axy dx, R0 ry - by, + half of it", 4, 0, 0, 1},
        {"ex: the same", 4, 0, 0, 1},
        {"ey, ex, ayy, axx, axy times the scale", 5, 0, 0, 1},
        {"axy axy; gyy, gxx: ayy ayy, axx axx added to it", 3, 0, 0, 1},
        {"gxy: ayy + axx, times axy", 2, 0, 0, 1},
        {"hy, hx: a product, + another", 2, 0, 0, 2},
    };
    ExpectSame(MatrixRowFloor(1, 0, 1), Sum(inside));
    // Outside, unscaled: R1 is not read and R0's terms are taken as they are.
    const std::vector<Step> outside = {
        {"y, w - 1, h - 1 to float, once a call", 1, 0, 0, 3},
        {"x to float, px, py", 3, 0, 0, 1},
        {"px >= 0, px < w - 1, py >= 0, py < h - 1", 4, 0, 0, 1},
        {"axy = R0 rxy times 0.5", 1, 0, 0, 1},
        {"ey: ayy dy, + axy dx, + half of R0 ry", 3, 0, 0, 1},
        {"ex: the same", 3, 0, 0, 1},
        {"axy axy; gyy, gxx: ayy ayy, axx axx added to it", 3, 0, 0, 1},
        {"gxy: ayy + axx, times axy", 2, 0, 0, 1},
        {"hy, hx: a product, + another", 2, 0, 0, 2},
    };
    ExpectSame(MatrixRowFloor(0, 1, 0), Sum(outside));
}

// The counting table installed, as the census program installs it, for the
// stages of one small region; restores the machine's table at the end.
class CountingTable : public ::testing::Test {
protected:
    void SetUp() override {
        counting_.emplace(KernelSet::kReference, CountingKernels());
        ResetCounted();
    }
    void TearDown() override { counting_.reset(); }

    static const FamilyCount& Of(Family family) { return Counted().family[static_cast<int32_t>(family)]; }

private:
    std::optional<ScopedKernelSet> counting_;
};

// A 13 x 10 region of a 20-pixel-wide plane: a step that is not the width.
constexpr int32_t kWidth = 13;
constexpr int32_t kHeight = 10;
constexpr int32_t kStep = 20;

std::vector<uint8_t> Picture() {
    std::vector<uint8_t> pixels(kStep * kHeight);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 37 + i / kStep * 11) & 0xFF);
    return pixels;
}

// Blur (kernel 9, radius 4) and expansion of the region, as the pyramid runs
// them; the blurred plane and the expansion as bytes.
std::vector<uint8_t> SmoothAndExpand() {
    std::vector<uint8_t> pixels = Picture();
    const ImageU8 region{kWidth, kHeight, kStep, pixels.data()};
    std::vector<float> rowPass(kStep * kHeight);
    std::vector<float> blurred(kStep * kHeight);
    std::vector<float> expansion(kWidth * kExpansionFields * kHeight);
    ImageF32 blurredView{0, 0, 0, blurred.data()};
    GaussianBlur(region, blurredView, 9, 9, 0.0f, 0.0f, rowPass.data());
    ImageF32 expansionView{0, 0, kWidth * kExpansionFields, expansion.data()};
    PolynomialExpansion(blurredView, expansionView);
    std::vector<uint8_t> bytes((blurred.size() + expansion.size()) * sizeof(float));
    std::memcpy(bytes.data(), blurred.data(), blurred.size() * sizeof(float));
    std::memcpy(bytes.data() + blurred.size() * sizeof(float), expansion.data(), expansion.size() * sizeof(float));
    return bytes;
}

TEST_F(CountingTable, CountsTheCallsOfTheStagesAndGivesTheReferencesBits) {
    const std::vector<uint8_t> counted = SmoothAndExpand();
    EXPECT_NE(ActiveKernels().flow.blurRow, &BlurRowReference);

    EXPECT_EQ(Of(Family::kBlurRow).calls, kHeight);
    EXPECT_EQ(Of(Family::kBlurRow).elements, kWidth * kHeight);
    ExpectSame(Of(Family::kBlurRow).floor, FloorCount{.single = kHeight * BlurRowFloor(kWidth, 4).single});
    EXPECT_EQ(Of(Family::kBlurColumn).calls, kHeight);
    ExpectSame(Of(Family::kBlurColumn).floor, FloorCount{.single = kHeight * BlurColumnFloor(9, kWidth).single});
    EXPECT_EQ(Of(Family::kExpansionRow).calls, kHeight);
    EXPECT_EQ(Of(Family::kExpansionRow).elements, kWidth * kHeight);
    EXPECT_EQ(Of(Family::kExpansionRow).floor.conversions, kHeight * ExpansionRowFloor(kWidth).conversions);
    EXPECT_EQ(Of(Family::kMatrixRow).calls, 0);

    const ScopedKernelSet reference(KernelSet::kReference);
    EXPECT_EQ(SmoothAndExpand(), counted);
}

// The matrix row's pixels are counted by the rule each takes: row 5 of a
// 12 x 12 plane, flows that send pixels 3 and 7 out of the plane (left of it,
// and onto the last row, which has no row below), the last pixel's target on
// the last column (no column right of it), and border scales on the first two
// pixels.
TEST_F(CountingTable, MatrixRowCountsEachPixelByItsRule) {
    constexpr int32_t w = 12;
    std::vector<float> r1(w * w * kExpansionFields);
    for (size_t i = 0; i < r1.size(); ++i) r1[i] = static_cast<float>(i % 17) * 0.25f;
    std::vector<float> r0Row(r1.begin() + 5 * w * kExpansionFields, r1.begin() + 6 * w * kExpansionFields);
    std::vector<float> flowRow(2 * w, 0.25f);
    flowRow[2 * 3] = -4.0f;     // px = 3 - 4
    flowRow[2 * 7 + 1] = 6.0f;  // py = 5 + 6, the last row
    flowRow[2 * 11] = 0.0f;     // px = 11, the last column
    std::vector<float> scale(w, 1.0f);
    scale[0] = 0.14f;
    scale[1] = 0.14f;
    const MatrixRowSource source{r1.data(), w * kExpansionFields, w, w, RangeFact::kUnknown};
    std::vector<float> counted(w * kMatrixFields);
    ActiveKernels().flow.matrixRow(source, r0Row.data(), flowRow.data(), 5, 0, w, scale.data(), counted.data());

    EXPECT_EQ(Of(Family::kMatrixRow).calls, 1);
    EXPECT_EQ(Of(Family::kMatrixRow).elements, w);
    ExpectSame(Of(Family::kMatrixRow).floor, MatrixRowFloor(w - 3, 3, 2));

    std::vector<float> reference(w * kMatrixFields);
    MatrixRowReference(source, r0Row.data(), flowRow.data(), 5, 0, w, scale.data(), reference.data());
    EXPECT_EQ(std::memcmp(counted.data(), reference.data(), counted.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace upflow::census
