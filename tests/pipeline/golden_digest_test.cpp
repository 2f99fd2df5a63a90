// Golden digests of the whole pipeline: every frame of a set of fixed scenes
// goes through ProcessFrame, and the digests of its motion mask, detection
// boxes, flow field and published results must equal the committed values.
// The same values hold natively, under the sanitizers, on the ARM target and
// with the reference kernels forced. A commit that changes one says why the
// output had to change.
//
// To print a new table: UPFLOW_PRINT_DIGESTS=1 ./exchange_tests --gtest_filter='Golden*'
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/frame_driver.h"
#include "pipeline/pipeline.h"
#include "segmentation/blob_ranking.h"
#include "testing/digest.h"
#include "testing/golden_scenes.h"

namespace upflow {
namespace {

using testing::GoldenObject;
using testing::GoldenScene;

struct FrameDigests {
    uint64_t mask;
    uint64_t boxes;
    uint64_t flow;
    uint64_t results;
};

struct PipelineCase {
    const char* name;
    GoldenScene scene;
    bool worstCase;  // frames from RenderWorstCaseFrame instead of the scene
    uint8_t sensitivity;
    uint8_t holdSeconds;
    std::vector<ExclusionZone> zones;
    int32_t clearFrame;  // frame on which clearMask is set, or -1
    uint8_t clearMask;
    int32_t framesPerSecond;  // the test clock advances one second every so many frames
    int32_t frameCount;
    std::vector<FrameDigests> expected;  // one entry per frame
};

// What a capture process reads: the count and the records it covers.
struct PublishedResults {
    int32_t count = 0;
    ObjectRect records[UPFLOW_RESULT_CAPACITY] = {};
};

uint64_t DigestPublished(const ResultBlock& block) {
    PublishedResults published;
    published.count = block.resultCount;
    const int32_t n = block.resultCount < 0 ? 0
                      : block.resultCount > UPFLOW_RESULT_CAPACITY ? UPFLOW_RESULT_CAPACITY
                                                                   : block.resultCount;
    std::copy_n(block.results, n, published.records);
    return testing::Digest(&published, sizeof published.count + sizeof(ObjectRect) * n);
}

// The test's own clock, so hold times expire at fixed frames.
int32_t gSeconds = 0;
int32_t TestClock() { return gSeconds; }

PipelineContext gContext;
FrameTrace gTrace;

GoldenScene StillScene() {
    GoldenScene s;
    s.seed = 3;
    s.objects.push_back(GoldenObject{.x = 200, .y = 100, .width = 40, .height = 60, .seed = 4});
    return s;
}

GoldenScene RisingScene() {
    GoldenScene s;
    s.seed = 5;
    s.noise = 2;
    s.objects.push_back(
        GoldenObject{.x = 150, .y = 190, .width = 36, .height = 60, .vy = -4, .seed = 6});
    return s;
}

// Four objects: rising fast, falling, moving sideways, rising slowly; noise
// strong enough to leave specks for the majority filter.
GoldenScene BusyScene() {
    GoldenScene s;
    s.seed = 7;
    s.noise = 4;
    s.objects.push_back(
        GoldenObject{.x = 40, .y = 200, .width = 40, .height = 60, .vy = -5, .seed = 8});
    s.objects.push_back(
        GoldenObject{.x = 180, .y = 20, .width = 30, .height = 50, .vy = 3, .seed = 9});
    s.objects.push_back(
        GoldenObject{.x = 260, .y = 120, .width = 50, .height = 40, .vx = 4, .seed = 10});
    s.objects.push_back(GoldenObject{
        .x = 390, .y = 170, .width = 60, .height = 80, .vx = 1, .vy = -3, .seed = 11});
    return s;
}

std::vector<PipelineCase> Cases();

// The worst case is a real frame pair through the real ranking, zone test and
// box adjustment, not boxes set by hand: every frame after the first hands
// sixteen full-size boxes to the flow.
TEST(GoldenScenes, WorstCaseGivesSixteenBoxesOf120x127) {
    InitPipeline(gContext);
    ResultBlock results{};
    const ExclusionZone zones[UPFLOW_ZONE_COUNT] = {};
    std::vector<uint8_t> frame(kFramePixels);
    for (int32_t i = 0; i < 3; ++i) {
        testing::RenderWorstCaseFrame(i, frame.data());
        ProcessFrame(frame.data(), gContext, &results, 255, 8, zones, 0, &gTrace);
        if (i == 0) continue;
        ASSERT_EQ(gTrace.detectionCount, kMaxDetections) << "frame " << i;
        for (int32_t k = 0; k < gTrace.detectionCount; ++k) {
            const ObjectRect& box = gTrace.detections[k];
            EXPECT_EQ(box.width, kRankWidthCap) << "frame " << i << ", box " << k;
            EXPECT_EQ(box.height, kMaxBoxHeight) << "frame " << i << ", box " << k;
        }
    }
}

class GoldenPipeline : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(GoldenPipeline, FrameDigestsMatch) {
    const PipelineCase& c = GetParam();
    InitPipeline(gContext);
    gSeconds = 1000;
    gContext.tracking.clock = TestClock;
    ResultBlock results{};
    ExclusionZone zones[UPFLOW_ZONE_COUNT] = {};
    for (size_t z = 0; z < c.zones.size() && z < UPFLOW_ZONE_COUNT; ++z) zones[z] = c.zones[z];

    const bool print = std::getenv("UPFLOW_PRINT_DIGESTS") != nullptr;
    if (!print) {
        ASSERT_EQ(c.expected.size(), static_cast<size_t>(c.frameCount));
    }
    std::vector<uint8_t> frame(kFramePixels);
    std::vector<FrameDigests> got;
    std::vector<std::pair<int32_t, int32_t>> counts;  // boxes and results, for the printout
    for (int32_t i = 0; i < c.frameCount; ++i) {
        if (c.worstCase) {
            testing::RenderWorstCaseFrame(i, frame.data());
        } else {
            testing::RenderGoldenFrame(c.scene, i, frame.data());
        }
        if (c.framesPerSecond > 0 && i > 0 && i % c.framesPerSecond == 0) ++gSeconds;
        const uint8_t clearMask = i == c.clearFrame ? c.clearMask : 0;
        ProcessFrame(frame.data(), gContext, &results, c.holdSeconds, c.sensitivity, zones,
                     clearMask, &gTrace);
        got.push_back(FrameDigests{
            testing::Digest(gTrace.motionMask, sizeof gTrace.motionMask),
            testing::Digest(gTrace.detections,
                            sizeof(ObjectRect) * static_cast<size_t>(gTrace.detectionCount)),
            testing::DigestPlane(gContext.flow, 2), DigestPublished(results)});
        if (print) {
            counts.push_back({gTrace.detectionCount, results.resultCount});
        }
    }
    if (print) {
        std::printf("const FrameDigests k%s[] = {\n", c.name);
        for (size_t i = 0; i < got.size(); ++i) {
            const FrameDigests& d = got[i];
            std::printf("    {%s, %s, %s, %s},  // %d boxes, %d published\n",
                        testing::DigestText(d.mask).c_str(), testing::DigestText(d.boxes).c_str(),
                        testing::DigestText(d.flow).c_str(), testing::DigestText(d.results).c_str(),
                        counts[i].first, counts[i].second);
        }
        std::printf("};\n");
        return;
    }
    for (int32_t i = 0; i < c.frameCount; ++i) {
        const FrameDigests& want = c.expected[static_cast<size_t>(i)];
        const FrameDigests& have = got[static_cast<size_t>(i)];
        EXPECT_EQ(testing::DigestText(have.mask), testing::DigestText(want.mask)) << "mask, frame " << i;
        EXPECT_EQ(testing::DigestText(have.boxes), testing::DigestText(want.boxes)) << "boxes, frame " << i;
        EXPECT_EQ(testing::DigestText(have.flow), testing::DigestText(want.flow)) << "flow, frame " << i;
        EXPECT_EQ(testing::DigestText(have.results), testing::DigestText(want.results))
            << "results, frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, GoldenPipeline, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<PipelineCase>& info) {
                             return std::string(info.param.name);
                         });

// The committed digests: mask, boxes, flow field, published results of each frame.
const FrameDigests kStill[] = {
    {0x7b9a869b0f7a42b4, 0x2d06800538d394c2, 0x7691d987cf77c5fd, 0x48b2c92616fc193d},  // 0 boxes, 0 published
    {0x7b9a869b0f7a42b4, 0x2d06800538d394c2, 0x7691d987cf77c5fd, 0x48b2c92616fc193d},  // 0 boxes, 0 published
    {0x7b9a869b0f7a42b4, 0x2d06800538d394c2, 0x7691d987cf77c5fd, 0x48b2c92616fc193d},  // 0 boxes, 0 published
    {0x7b9a869b0f7a42b4, 0x2d06800538d394c2, 0x7691d987cf77c5fd, 0x48b2c92616fc193d},  // 0 boxes, 0 published
};

const FrameDigests kRisingSensitivity8[] = {
    {0x7b9a869b0f7a42b4, 0x2d06800538d394c2, 0x7691d987cf77c5fd, 0x48b2c92616fc193d},  // 0 boxes, 0 published
    {0xec5f4cc5af64dc8e, 0x37f96199e6b1de02, 0xadd90b83c3efa8bb, 0x48b2c92616fc193d},  // 1 boxes, 0 published
    {0xe0a663af75638885, 0xf28cd29dbad34d3e, 0x754a1d898910795b, 0x48b2c92616fc193d},  // 1 boxes, 0 published
    {0x40a600a980b67d53, 0x71b8cd218c0e8388, 0xe2b84105a298c524, 0x02033c88b076f530},  // 1 boxes, 1 published
    {0xca064c67848730ab, 0x00d83c41a83b01a4, 0x5f84f7b8d8b11c45, 0x02033c88b076f530},  // 1 boxes, 1 published
    {0x843aaa560016b14d, 0xc713e29870dcbe63, 0xe464175a5731ee54, 0x02033c88b076f530},  // 1 boxes, 1 published
    {0x69399119f6323f34, 0x57edd3defb97272f, 0xd19ad3c8cebd0c11, 0x02033c88b076f530},  // 1 boxes, 1 published
    {0x84468f1716ec5bb5, 0xccc0fe2e684d0ba1, 0x1af9846e2a6d8e52, 0x02033c88b076f530},  // 1 boxes, 1 published
    {0xe79ac741042b65ef, 0xd4b2848898781523, 0xe92076e161a13179, 0x02033c88b076f530},  // 1 boxes, 1 published
    {0xfd2e1b14e87c722f, 0x5508bfa0f07cfbf0, 0x9feb41cbe62c5e65, 0x02033c88b076f530},  // 1 boxes, 1 published
    {0x64a460be8bfc1158, 0x8c652ba1d0a144f0, 0xd80e872f80c94328, 0x02033c88b076f530},  // 1 boxes, 1 published
    {0xff519531a1fc05d2, 0x3e0221633b49b05d, 0x526afdaaf67ee81c, 0x02033c88b076f530},  // 1 boxes, 1 published
};

const FrameDigests kRisingSensitivity2HoldOne[] = {
    {0x7b9a869b0f7a42b4, 0x2d06800538d394c2, 0x7691d987cf77c5fd, 0x48b2c92616fc193d},  // 0 boxes, 0 published
    {0xec5f4cc5af64dc8e, 0x37f96199e6b1de02, 0xadd90b83c3efa8bb, 0x48b2c92616fc193d},  // 1 boxes, 0 published
    {0xe0a663af75638885, 0xf28cd29dbad34d3e, 0x754a1d898910795b, 0x48b2c92616fc193d},  // 1 boxes, 0 published
    {0x40a600a980b67d53, 0x71b8cd218c0e8388, 0xe2b84105a298c524, 0x48b2c92616fc193d},  // 1 boxes, 0 published
    {0xca064c67848730ab, 0x00d83c41a83b01a4, 0x5f84f7b8d8b11c45, 0x075a256509eb1062},  // 1 boxes, 1 published
    {0x843aaa560016b14d, 0xc713e29870dcbe63, 0xe464175a5731ee54, 0x075a256509eb1062},  // 1 boxes, 1 published
    {0x69399119f6323f34, 0x57edd3defb97272f, 0xd19ad3c8cebd0c11, 0x075a256509eb1062},  // 1 boxes, 1 published
    {0x84468f1716ec5bb5, 0xccc0fe2e684d0ba1, 0x1af9846e2a6d8e52, 0x075a256509eb1062},  // 1 boxes, 1 published
    {0xe79ac741042b65ef, 0xd4b2848898781523, 0xe92076e161a13179, 0x90cbcd41422d57a8},  // 1 boxes, 1 published
    {0xfd2e1b14e87c722f, 0x5508bfa0f07cfbf0, 0x9feb41cbe62c5e65, 0x90cbcd41422d57a8},  // 1 boxes, 1 published
    {0x64a460be8bfc1158, 0x8c652ba1d0a144f0, 0xd80e872f80c94328, 0x90cbcd41422d57a8},  // 1 boxes, 1 published
    {0xff519531a1fc05d2, 0x3e0221633b49b05d, 0x526afdaaf67ee81c, 0x90cbcd41422d57a8},  // 1 boxes, 1 published
    {0xedcbf3bdcf351a3f, 0xf8bc3ff6dcd1b438, 0xaf8c62872331b422, 0x0e74c717af19428f},  // 1 boxes, 1 published
    {0x1b4e6afab48fd2c7, 0x26ab8bdb66c3b522, 0xdc884c9a54055f78, 0x0e74c717af19428f},  // 1 boxes, 1 published
};

const FrameDigests kBusyZonesAndClearMask[] = {
    {0x7b9a869b0f7a42b4, 0x2d06800538d394c2, 0x7691d987cf77c5fd, 0x48b2c92616fc193d},  // 0 boxes, 0 published
    {0x9465d0ed3112c584, 0x3699bd2eaf0235ef, 0xc2f2d3a0d509615c, 0x48b2c92616fc193d},  // 3 boxes, 0 published
    {0xf0149b1cf6129c3f, 0x899c5b95b12bf989, 0xcf78c7ce593bf900, 0x419c37b6599c9a88},  // 3 boxes, 2 published
    {0xe0ecbd0819a0d1cf, 0xd6c8a76b7e0324c9, 0x6cb393b8956582b7, 0x419c37b6599c9a88},  // 3 boxes, 2 published
    {0x4f72ff62ee17ef87, 0xb9b0ada016464a2f, 0x6d1be4a6979ca3ca, 0x419c37b6599c9a88},  // 3 boxes, 2 published
    {0x2734f7c6fbfefef7, 0x2a550b9300f403ce, 0xc28371c13688015c, 0x419c37b6599c9a88},  // 3 boxes, 2 published
    {0x3f5d7fb65e42251c, 0x4f407da9458fe01b, 0x3280701022e3627e, 0x419c37b6599c9a88},  // 3 boxes, 2 published
    {0x95ac8f43f4fe459b, 0xcd45ec29ad949a57, 0x70dcbe3c1d7c1d54, 0x419c37b6599c9a88},  // 3 boxes, 2 published
    {0x90a60219f3dbce05, 0xb90874d4ba951897, 0x5d88be4e3bbe442b, 0x419c37b6599c9a88},  // 3 boxes, 2 published
    {0xa4ea1994d6bd8357, 0xbd58c3e6ae8bce69, 0x78783f2a28a83fae, 0xc4699bf0f1f5a6d4},  // 3 boxes, 2 published
    {0x3bd6d632c15b3a6a, 0x02d4ada5ea5f1c0f, 0x252b7b16f261a019, 0xc4699bf0f1f5a6d4},  // 3 boxes, 2 published
    {0x9cb8f0f6a26b6fe3, 0x35882139313471f1, 0x40d34915f0bdf095, 0xc4699bf0f1f5a6d4},  // 3 boxes, 2 published
};

const FrameDigests kBusySensitivity16[] = {
    {0x7b9a869b0f7a42b4, 0x2d06800538d394c2, 0x7691d987cf77c5fd, 0x48b2c92616fc193d},  // 0 boxes, 0 published
    {0x9465d0ed3112c584, 0xebb847e98b75adc4, 0xb350b446253c332b, 0x48b2c92616fc193d},  // 4 boxes, 0 published
    {0xf0149b1cf6129c3f, 0x0017c14f98f05642, 0x87e5f56d299f5645, 0x48b2c92616fc193d},  // 4 boxes, 0 published
    {0xe0ecbd0819a0d1cf, 0xd9871840a0e7f4a6, 0x7ee037d479d59617, 0xddbfc4c09d92bc94},  // 4 boxes, 2 published
    {0x4f72ff62ee17ef87, 0x0b1f7e18a523a0b0, 0x26fb2f579b5ce6b6, 0xddbfc4c09d92bc94},  // 4 boxes, 2 published
    {0x2734f7c6fbfefef7, 0x6b491314a38df01f, 0x21ef2f5c5ef4bb68, 0xddbfc4c09d92bc94},  // 4 boxes, 2 published
    {0x3f5d7fb65e42251c, 0xe6d9d894e8e15f9a, 0x5c43a9d4741d2c41, 0xddbfc4c09d92bc94},  // 4 boxes, 2 published
    {0x95ac8f43f4fe459b, 0x06b913b88006f44a, 0xe8a1819cc5f2dd08, 0xddbfc4c09d92bc94},  // 4 boxes, 2 published
    {0x90a60219f3dbce05, 0x51c6550f079d76b7, 0xddfa6fce774a3abc, 0xddbfc4c09d92bc94},  // 4 boxes, 2 published
    {0xa4ea1994d6bd8357, 0x347435a3d032238c, 0xcec9d0b50747b799, 0xddbfc4c09d92bc94},  // 4 boxes, 2 published
    {0x3bd6d632c15b3a6a, 0x182a3999df74b2a1, 0x78d7e0c64814d67a, 0xddbfc4c09d92bc94},  // 4 boxes, 2 published
    {0x9cb8f0f6a26b6fe3, 0x1cc25d3c576d36dd, 0x73d9a581178df3d2, 0xddbfc4c09d92bc94},  // 4 boxes, 2 published
};

const FrameDigests kWorstCase[] = {
    {0x7b9a869b0f7a42b4, 0x2d06800538d394c2, 0x7691d987cf77c5fd, 0x48b2c92616fc193d},  // 0 boxes, 0 published
    {0x0367ba2c1f56b9ad, 0xc7f34acdeaeb811a, 0xc2e0ade619b048ff, 0x48b2c92616fc193d},  // 16 boxes, 0 published
    {0x0367ba2c1f56b9ad, 0xc7f34acdeaeb811a, 0x9c38c6082822af74, 0x48b2c92616fc193d},  // 16 boxes, 0 published
};

template <size_t N>
std::vector<FrameDigests> Frames(const FrameDigests (&digests)[N]) {
    return std::vector<FrameDigests>(digests, digests + N);
}

std::vector<PipelineCase> Cases() {
    const ExclusionZone holdsFaller{1, 160, 0, 230, 140, 0};
    const ExclusionZone disabledEverywhere{0, 0, 0, 479, 271, 0};
    return {
        {"Still", StillScene(), false, 8, 10, {}, -1, 0, 0, 4, Frames(kStill)},
        {"RisingSensitivity8", RisingScene(), false, 8, 255, {}, -1, 0, 0, 12, Frames(kRisingSensitivity8)},
        {"RisingSensitivity2HoldOne", RisingScene(), false, 2, 1, {}, -1, 0, 2, 14, Frames(kRisingSensitivity2HoldOne)},
        {"BusyZonesAndClearMask", BusyScene(), false, 13, 5, {holdsFaller, disabledEverywhere}, 9,
         0x01, 3, 12, Frames(kBusyZonesAndClearMask)},
        {"BusySensitivity16", BusyScene(), false, 16, 255, {}, -1, 0, 0, 12, Frames(kBusySensitivity16)},
        {"WorstCase", GoldenScene{}, true, 8, 255, {}, -1, 0, 0, 3, Frames(kWorstCase)},
    };
}

}  // namespace
}  // namespace upflow
