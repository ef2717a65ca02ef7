// The release build's whole schedule: ten steps, one a minute, 1000 MiB held at the end.
#include "memramp_run.hpp"

#include <gtest/gtest.h>

namespace memramp_test {
namespace {

TEST(FullSchedule, TenStepsOneAMinuteThenExitsZero)
{
    watchedAgainIfUnjudged([&] {
        Child child(releaseRun());

        // A bound that only ends a run that hangs: a pause and far more than any fill takes.
        constexpr auto stepPatience = releasePause + 60s;
        std::optional<Line> line = child.readLine(stepPatience);
        for (std::int64_t step = 1; step <= stepCount; ++step) {
            ASSERT_TRUE(line) << "no line for step " << step;
            EXPECT_EQ(line->text, progressLine(step));
            if (step == stepCount) {
                const std::int64_t rssAnon = child.waitForRssAnon(rssAnonOnceFilled(stepCount), stepPatience);
                EXPECT_GE(rssAnon, rssAnonOnceFilled(stepCount));
                EXPECT_LE(rssAnon, stepCount * blockBytes + baseMemoryAllowance);
            }
            const PauseSeen pause = child.watchPause(rssAnonOnceFilled(step), stepPatience);
            EXPECT_TRUE(pausedFor(pause, releasePause, "step " + std::to_string(step)));
            EXPECT_EQ(pause.ended || child.outputEnded(), step == stepCount) << "step " << step;
            line = pause.next;
        }

        EXPECT_TRUE(exitedWith(child.waitForExit(stepPatience), 0));
        EXPECT_EQ(child.readRestOfOutput(1s), "");
        EXPECT_EQ(child.readStandardError(1s), "");
    });
}

}  // namespace
}  // namespace memramp_test
