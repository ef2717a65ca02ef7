// memramp as its users meet it: a process with real pipes, signals and the kernel's own accounting.
#include "memramp_run.hpp"

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace memramp_test {
namespace {

TEST(Schedule, AnnouncesTenStepsAtTheirPaceAndExitsZero)
{
    Launch launch = shortPauseRun();
    launch.arguments = {"--help", "-n", "5", "2000", ""};
    Child child(launch);

    Clock::time_point previous = child.started();
    for (std::int64_t step = 1; step <= stepCount; ++step) {
        const auto line = child.readLine(patience);
        ASSERT_TRUE(line) << "no line for step " << step;
        EXPECT_EQ(line->text, progressLine(step));
        EXPECT_GE(line->arrived - child.started(), (step - 1) * shortPause) << "step " << step;
        if (step > 1) {
            EXPECT_GE(line->arrived - previous, shortPause / 2) << "step " << step << " came early";
        }
        previous = line->arrived;
    }

    EXPECT_TRUE(exitedWith(child.waitForExit(patience), 0));
    EXPECT_GE(child.exited() - child.started(), stepCount * shortPause);
    EXPECT_LT(child.exited() - child.started(), stepCount * shortPause + patience);
    EXPECT_EQ(child.readRestOfOutput(1s), "");
    EXPECT_EQ(child.readStandardError(1s), "");
}

TEST(Memory, HoldsOneMoreFilledBlockAfterEachStep)
{
    Child child(shortPauseRun());
    for (std::int64_t step = 1; step <= stepCount; ++step) {
        ASSERT_TRUE(child.readLine(patience)) << "no line for step " << step;
        const std::int64_t rssAnon = child.waitForRssAnon(rssAnonOnceFilled(step), patience);
        EXPECT_GE(rssAnon, rssAnonOnceFilled(step)) << "step " << step;
        EXPECT_LE(rssAnon, step * blockBytes + baseMemoryAllowance) << "step " << step;
    }
    EXPECT_TRUE(exitedWith(child.waitForExit(patience), 0));
}

TEST(Output, FirstLineReachesTheOutputBeforeAnyBlockIsTaken)
{
    const auto pipeEnds = makeNonBlockingPipe();
    const std::size_t fillerBytes = fillPipe(pipeEnds[1]);
    Launch launch = shortPauseRun();
    launch.standardOutput = pipeEnds[1];
    launch.outputReadEnd = pipeEnds[0];
    Child child(launch);
    close(pipeEnds[1]);

    // Held up by the full pipe for several pauses, it waits idly with no block.
    std::this_thread::sleep_for(shortPause);
    const auto cpuBefore = child.cpuTime();
    std::this_thread::sleep_for(2 * shortPause);
    const ProcessStatus waiting = child.status();
    EXPECT_EQ(waiting.state, 'S');
    EXPECT_LT(waiting.rssAnonBytes, baseMemoryAllowance);
    EXPECT_LT(child.cpuTime() - cpuBefore, 50ms);

    const auto line = child.readLine(patience);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, std::string(fillerBytes, '\0') + progressLine(1));
    EXPECT_GE(child.waitForRssAnon(rssAnonOnceFilled(1), patience), rssAnonOnceFilled(1));
    close(pipeEnds[0]);
}

class EndingSignal : public testing::TestWithParam<int> {};

TEST_P(EndingSignal, EndsTheRunDuringAPause)
{
    Child child(shortPauseRun());
    ASSERT_TRUE(child.readLine(patience));
    ASSERT_GE(child.waitForRssAnon(rssAnonOnceFilled(1), patience), rssAnonOnceFilled(1));

    child.sendSignal(GetParam());
    EXPECT_TRUE(killedBy(child.waitForExit(patience), GetParam()));
    EXPECT_EQ(child.readRestOfOutput(1s), "");
    EXPECT_EQ(child.readStandardError(1s), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, testing::Values(SIGINT, SIGHUP, SIGTERM),
    [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// The address space of a run once its next step's block is filled, as the
// kernel counts it for the process that runs it; 0 if it did not get there.
std::int64_t addressSpaceOnceFilled(Child& probe, std::int64_t blocks)
{
    if (!probe.readLine(patience) || probe.waitForRssAnon(rssAnonOnceFilled(blocks), patience) < rssAnonOnceFilled(blocks))
        return 0;
    return probe.status().vmSizeBytes;
}

// The address space that an emulator takes for itself, beside the program's:
// what a run holds in its first pause beyond its block. None without one.
// The emulator of a 32-bit program reserves that program's whole address
// space as it starts, so that its blocks do not add to the emulator's; then
// the result is negative, and no limit on it can refuse a block.
std::int64_t emulatorAddressSpace()
{
    if (!underEmulation)
        return 0;
    Child probe(shortPauseRun());
    const std::int64_t first = addressSpaceOnceFilled(probe, 1);
    const std::int64_t second = addressSpaceOnceFilled(probe, 2);
    if (first == 0 || second == 0)
        return 0;
    return second - first < blockBytes ? -1 : first - blockBytes;
}

TEST(Allocation, FailureEndsTheRunWithOneLineOnStandardError)
{
    Launch launch = shortPauseRun();
    // Room for two blocks and the program itself, not for a third block.
    const std::int64_t emulatorSpace = emulatorAddressSpace();
    if (emulatorSpace < 0
        && leftOutUnderEmulation("the address-space limit",
            "the emulator reserved the 32-bit program's whole address space as it started"))
        return;
    ASSERT_EQ(emulatorSpace > 0, underEmulation) << "the emulator's address space was not measured";
    launch.addressSpaceLimit = static_cast<rlim_t>(emulatorSpace + 2 * blockBytes + 50 * mebibyte);
    Child child(launch);

    EXPECT_TRUE(exitedWith(child.waitForExit(patience), 1));
    EXPECT_EQ(child.readRestOfOutput(1s), progressLine(1) + progressLine(2) + progressLine(3));
    EXPECT_EQ(child.readStandardError(1s),
        "memramp: cannot allocate 104857600 bytes: Cannot allocate memory\n");
}

}  // namespace
}  // namespace memramp_test
