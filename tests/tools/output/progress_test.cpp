/*
 * Compares the whole progress line, for a bar ten cells wide, character by character.
 */
#include "output/progress.h"

#include <gtest/gtest.h>

namespace upflow::tools {
namespace {

TEST(ProgressTest, ShowsFramesRateAndTimeLeft) {
    // With 99 of 100 frames done in 3 s the rate is 33 fps; the last frame needs 0.03 s, shown as
    // 1 s.
    struct Case {
        int64_t done, total;
        double seconds;
        const char* text;
    } kCases[] = {
        {0, 100, 0.0, "[----------]   0/100 frames  0.0 fps  -- left"},
        {50, 100, 2.0, "[#####-----]  50/100 frames  25.0 fps  2 s left"},
        {99, 100, 3.0, "[#########-]  99/100 frames  33.0 fps  1 s left"},
        {100, 100, 4.0, "[##########] 100/100 frames  25.0 fps  0 s left"},
        {120, 100, 4.0, "[##########] 100/100 frames  30.0 fps  0 s left"},  // a short estimate
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(FormatProgress(c.done, c.total, c.seconds, 10), c.text);
    }
}

}  // namespace
}  // namespace upflow::tools
