// Generated scenes through the real segment: this test is the capture side,
// the frame loop runs the whole pipeline in a second process, and what comes
// back is what a capture process would read.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "scene/scene_generator.h"
#include "exchange/exchange_segment.h"
#include "testing/private_exchange.h"

namespace upflow {
namespace {

using scene::MovingObject;
using scene::SceneSpec;
using testing::ConsumerControl;
using testing::ConsumerMode;
using testing::ConsumerProcess;
using testing::PrivateExchange;

struct Published {
    std::vector<ObjectRect> objects;
};

struct SceneRun {
    std::vector<Published> frames;  // what the segment held after each frame

    // First frame with a published object, or -1.
    int FirstPublished() const {
        for (size_t i = 0; i < frames.size(); ++i) {
            if (!frames[i].objects.empty()) return static_cast<int>(i);
        }
        return -1;
    }
    size_t MostPublished() const {
        size_t most = 0;
        for (const Published& p : frames) most = std::max(most, p.objects.size());
        return most;
    }
};

struct SceneParameters {
    uint8_t sensitivity = 8;
    uint8_t holdSeconds = 255;
    uint8_t clearMask = 0;
    std::vector<ExclusionZone> zones;
    // Called before frame i is put into its slot (the consumer is idle then).
    std::function<void(int, FrameExchange*, ConsumerControl*)> beforeFrame;
};

// Feeds the scene one frame at a time, as a capture process that waits for
// each frame to be handed back before it reads the results.
SceneRun Drive(const SceneSpec& plan, const SceneParameters& parameters) {
    SceneRun run;
    PrivateExchange segment;
    EXPECT_NE(segment.exchange, nullptr);
    if (segment.exchange == nullptr) return run;
    FrameExchange* fx = segment.exchange;
    fx->holdSeconds = parameters.holdSeconds;
    fx->sensitivity = parameters.sensitivity;
    fx->clearMask = parameters.clearMask;
    for (size_t z = 0; z < parameters.zones.size() && z < UPFLOW_ZONE_COUNT; ++z) {
        fx->zones[z] = parameters.zones[z];
    }
    ConsumerProcess consumer(segment.id, ConsumerMode::kPipeline);
    EXPECT_TRUE(consumer.WaitStarted(fx));
    for (int i = 0; i < plan.frameCount; ++i) {
        const int slot = i % kSlotCount;
        if (parameters.beforeFrame) parameters.beforeFrame(i, fx, consumer.control);
        scene::RenderFrame(plan, i, fx->frames[slot]);
        StoreSlotState(fx, slot, kSlotReady);
        const bool done = testing::WaitFor([&] { return LoadSlotState(fx, slot) == kSlotFree; },
                                           std::chrono::milliseconds(20000));
        EXPECT_TRUE(done) << "frame " << i << " was not handed back";
        if (!done) break;
        const int32_t count = fx->resultBlock.resultCount;
        EXPECT_GE(count, 0);
        EXPECT_LE(count, UPFLOW_RESULT_CAPACITY);
        Published published;
        for (int32_t k = 0; k < count && k < UPFLOW_RESULT_CAPACITY; ++k) {
            published.objects.push_back(fx->resultBlock.results[k]);
        }
        run.frames.push_back(published);
    }
    EXPECT_EQ(consumer.Stop(), 0);
    return run;
}

SceneSpec OneObject(float y, float vx, float vy, int frames, int width = 30, int height = 50) {
    SceneSpec plan;
    plan.seed = 21;
    plan.noiseSigma = 1.0f;
    plan.frameCount = frames;
    MovingObject object;
    object.x = 220.0f;
    object.y = y;
    object.width = width;
    object.height = height;
    object.vx = vx;
    object.vy = vy;
    object.seed = 9;
    plan.objects.push_back(object);
    return plan;
}

// True when the box holds the object's centre at frame i.
bool BoxHoldsObject(const ObjectRect& box, const MovingObject& o, int i) {
    const float cx = o.x + o.vx * static_cast<float>(i) + static_cast<float>(o.width) / 2;
    const float cy = o.y + o.vy * static_cast<float>(i) + static_cast<float>(o.height) / 2;
    return cx >= static_cast<float>(box.x) && cx < static_cast<float>(box.x + box.width) &&
           cy >= static_cast<float>(box.y) && cy < static_cast<float>(box.y + box.height);
}

// Rising just above and just below the speed each sensitivity asks for at the
// object's rows (centre around row 150 to 120 over the run).
struct SpeedCase {
    uint8_t sensitivity;
    int confirmCount;  // frames with a candidate needed before publication
    float fast;        // px/frame upward, a little above the threshold
    float slow;        // a little below
};

const SpeedCase kSpeedCases[] = {
    {0, 5, 3.6f, 2.6f},   // threshold about 0.8 * (row / 60 + 1.5): 3.0 near row 135
    {8, 4, 2.4f, 1.5f},   // 0.8 * (row / 100 + 1): 1.9
    {15, 3, 1.6f, 0.9f},  // 0.8 * (row / 140 + 0.5): 1.2
};

TEST(SceneEndToEnd, RisingFasterThanTheThresholdIsPublishedSlowerIsNot) {
    for (const SpeedCase& c : kSpeedCases) {
        SceneParameters parameters;
        parameters.sensitivity = c.sensitivity;
        const SceneSpec fast = OneObject(150.0f, 0.0f, -c.fast, 10);
        const SceneRun fastRun = Drive(fast, parameters);
        // Frame 0 only fills the previous frame; every later frame gives a
        // candidate, so confirmCount - 1 chained frames end at frame confirmCount - 1.
        EXPECT_EQ(fastRun.FirstPublished(), c.confirmCount - 1)
            << "sensitivity " << int{c.sensitivity} << " at " << c.fast << " px/frame";
        const int first = fastRun.FirstPublished();
        if (first >= 0) {
            ASSERT_EQ(fastRun.frames[first].objects.size(), 1u);
            EXPECT_TRUE(BoxHoldsObject(fastRun.frames[first].objects[0], fast.objects[0], first))
                << "sensitivity " << int{c.sensitivity};
        }
        const SceneRun slowRun = Drive(OneObject(150.0f, 0.0f, -c.slow, 10), parameters);
        EXPECT_EQ(slowRun.FirstPublished(), -1)
            << "sensitivity " << int{c.sensitivity} << " at " << c.slow << " px/frame";
    }
}

// What the rules make of scenes without an upward movement: nothing is
// published. Downward flow gives no candidate; sideways flow fails the drift
// bound; a still object and sensor noise leave no motion blob; a brightness
// step turns the whole frame into one blob wider than 255 pixels, which is
// rejected, and the frames around it are ordinary.
TEST(SceneEndToEnd, NothingButUpwardMovementIsPublished) {
    struct Case {
        const char* what;
        SceneSpec plan;
    };
    SceneSpec brightness = OneObject(150.0f, 0.0f, 0.0f, 14);
    brightness.brightnessSteps.push_back({6, 30});
    brightness.brightnessSteps.push_back({9, -50});
    SceneSpec noisy = OneObject(150.0f, 0.0f, 0.0f, 14);
    noisy.objects.clear();
    noisy.noiseSigma = 2.0f;
    const Case cases[] = {
        {"falling", OneObject(60.0f, 0.0f, 3.0f, 14)},
        {"sideways", OneObject(150.0f, 4.0f, 0.0f, 14)},
        {"still", OneObject(150.0f, 0.0f, 0.0f, 14)},
        {"noise", noisy},
        {"brightness step", brightness},
    };
    for (const Case& c : cases) {
        const SceneRun run = Drive(c.plan, SceneParameters{});
        EXPECT_EQ(run.MostPublished(), 0u) << c.what;
    }
}

TEST(SceneEndToEnd, ExclusionZoneOverTheRisingObjectSuppressesIt) {
    const SceneSpec plan = OneObject(150.0f, 0.0f, -2.4f, 10);
    SceneParameters parameters;
    // From above the object's last position to below its start.
    parameters.zones.push_back(ExclusionZone{1, 200, 100, 270, 220, 0});
    EXPECT_EQ(Drive(plan, parameters).MostPublished(), 0u);
    parameters.zones[0].enable = 0;
    EXPECT_GT(Drive(plan, parameters).MostPublished(), 0u) << "the disabled zone hides nothing";
}

// The object rises, then stops; with a long hold time it stays published until
// the capture side clears it, or until the consumer's clock passes the hold time.
TEST(SceneEndToEnd, ClearMaskAndHoldTimeRemoveTheObject) {
    SceneSpec plan = OneObject(150.0f, 0.0f, -2.4f, 6);
    plan.objects[0].lastFrame = 5;  // then gone: the frames after it are still
    plan.frameCount = 20;
    MovingObject still = plan.objects[0];
    still.y = 150.0f - 2.4f * 5;
    still.vy = 0.0f;
    still.firstFrame = 6;
    still.lastFrame = 1000;
    plan.objects.push_back(still);

    SceneParameters kept;
    const SceneRun keptRun = Drive(plan, kept);
    ASSERT_GE(keptRun.FirstPublished(), 0);
    EXPECT_EQ(keptRun.frames.back().objects.size(), 1u) << "held for 255 s";

    SceneParameters cleared;
    cleared.beforeFrame = [](int i, FrameExchange* fx, ConsumerControl*) {
        if (i == 16) fx->clearMask = 0x01;
    };
    const SceneRun clearedRun = Drive(plan, cleared);
    EXPECT_EQ(clearedRun.frames[15].objects.size(), 1u);
    EXPECT_EQ(clearedRun.frames[16].objects.size(), 0u) << "bit 0 drops object 0";

    SceneParameters held;
    held.holdSeconds = 1;
    held.beforeFrame = [](int i, FrameExchange*, ConsumerControl* control) {
        if (i == 15) control->clockSeconds += 1;  // still within 1 s
        if (i == 17) control->clockSeconds += 1;  // 2 s after the start: dropped
    };
    const SceneRun heldRun = Drive(plan, held);
    EXPECT_EQ(heldRun.frames[16].objects.size(), 1u);
    EXPECT_EQ(heldRun.frames[17].objects.size(), 0u);
}

}  // namespace
}  // namespace upflow
