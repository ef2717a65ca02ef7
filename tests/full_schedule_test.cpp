// The release build's whole schedule: ten steps, one a minute, 1000 MiB held at the end.
#include "memramp_run.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace memramp_test {
namespace {

constexpr auto pauseLength = 60s;
// Each step's fill comes on top of its pause; on a loaded machine it may take
// a while, but never this long.
constexpr auto fillAllowance = 10s;

TEST(FullSchedule, TenStepsOneAMinuteThenExitsZero)
{
    Child child(run(MEMRAMP_RELEASE_PROGRAM));

    Clock::time_point previous = child.started();
    for (std::int64_t step = 1; step <= stepCount; ++step) {
        const auto line = child.readLine(pauseLength + fillAllowance);
        ASSERT_TRUE(line) << "no line for step " << step;
        EXPECT_EQ(line->text, progressLine(step));
        EXPECT_GE(line->arrived - child.started(), (step - 1) * pauseLength) << "step " << step;
        if (step > 1) {
            EXPECT_GT(line->arrived - previous, pauseLength - 1s) << "step " << step;
            EXPECT_LT(line->arrived - previous, pauseLength + fillAllowance) << "step " << step;
        }
        previous = line->arrived;
    }

    const std::int64_t rssAnon = child.waitForRssAnon(rssAnonOnceFilled(stepCount), fillAllowance);
    EXPECT_GE(rssAnon, rssAnonOnceFilled(stepCount));
    EXPECT_LE(rssAnon, stepCount * blockBytes + baseMemoryAllowance);

    const auto status = child.waitForExit(pauseLength + fillAllowance);
    ASSERT_TRUE(status) << "did not end after its last pause";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeWaitStatus(*status);
    EXPECT_GE(child.exited() - child.started(), stepCount * pauseLength);
    EXPECT_GE(child.exited() - previous, pauseLength - 1s);
    EXPECT_EQ(child.readRestOfOutput(1s), "");
    EXPECT_EQ(child.readStandardError(1s), "");
}

}  // namespace
}  // namespace memramp_test
