// memramp as its users meet it: a process with real pipes, signals and the kernel's own accounting.
#include "memramp_run.hpp"

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace memramp_test {
namespace {

TEST(Schedule, AnnouncesTenStepsAtTheirPaceAndExitsZero)
{
    watchedAgainIfUnjudged([&] {
        Launch launch = shortPauseRun();
        launch.arguments = {"--help", "-n", "5", "2000", ""};
        Child child(launch);

        std::optional<Line> line = child.readLine(patience);
        for (std::int64_t step = 1; step <= stepCount; ++step) {
            ASSERT_TRUE(line) << "no line for step " << step;
            EXPECT_EQ(line->text, progressLine(step));
            const PauseSeen pause = child.watchPause(rssAnonOnceFilled(step), patience);
            EXPECT_TRUE(pausedFor(pause, shortPause, "step " + std::to_string(step)));
            EXPECT_EQ(pause.ended || child.outputEnded(), step == stepCount) << "step " << step;
            line = pause.next;
        }

        EXPECT_TRUE(exitedWith(child.waitForExit(patience), 0));
        EXPECT_EQ(child.readRestOfOutput(1s), "");
        EXPECT_EQ(child.readStandardError(1s), "");
    });
}

// A watch that cannot judge its pause runs the case once more, and passes on
// a sound watch: a watcher held off for half a pause, or memramp held off
// from a sixth of a pause before its end to a sixth after it while the
// watcher looks on. One held off every time fails the case, and so does a
// failure of the case's own, at once and as it came.
TEST(Watch, AnUnjudgedPauseRunsTheCaseOnceMore)
{
    enum class HeldOff { Watcher, Memramp };
    struct Stall {
        const char* name;
        HeldOff heldOff;
        int stalledRuns;
        bool faultOfItsOwn;
        int runs;
        std::vector<std::string> failures;
    };
    const std::string tooCoarse = "too far apart to judge";
    const std::string late = "its wake-up may have been held off";
    const std::string itsOwn = "a fault of the case's own";
    for (const Stall& stall : {Stall{"the watcher held off once", HeldOff::Watcher, 1, false, 2, {}},
             Stall{"the watcher held off every time", HeldOff::Watcher, 2, false, 2, {tooCoarse}},
             Stall{"the watcher held off once beside a fault", HeldOff::Watcher, 1, true, 1, {tooCoarse, itsOwn}},
             Stall{"memramp held off once", HeldOff::Memramp, 1, false, 2, {}},
             Stall{"memramp held off every time", HeldOff::Memramp, 2, false, 2, {late}}}) {
        // A run the stall leaves alone needs the machine's sound watch: where
        // the machine left that run unjudged too, the case is tried again.
        for (int attempt = 1;; ++attempt) {
            int runs = 0;
            testing::TestPartResultArray failures;
            {
                const testing::ScopedFakeTestPartResultReporter intercept(
                    testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
                watchedAgainIfUnjudged([&] {
                    const bool stalls = runs++ < stall.stalledRuns;
                    Child child(shortPauseRun());
                    ASSERT_TRUE(child.readLine(patience));
                    bool stalled = false;
                    std::jthread holder;
                    const auto holdOff = [&](Clock::time_point asleep) {
                        if (!stalls || std::exchange(stalled, true))
                            return;
                        if (stall.heldOff == HeldOff::Watcher) {
                            std::this_thread::sleep_for(shortPause / 2);
                            return;
                        }
                        holder = std::jthread([&child, asleep] {
                            std::this_thread::sleep_until(asleep + shortPause * 5 / 6);
                            child.sendSignal(SIGSTOP);
                            std::this_thread::sleep_until(asleep + shortPause * 7 / 6);
                            child.sendSignal(SIGCONT);
                        });
                    };
                    const PauseSeen pause = child.watchPause(rssAnonOnceFilled(1), patience, holdOff);
                    EXPECT_TRUE(pausedFor(pause, shortPause, stall.name));
                    if (stall.faultOfItsOwn)
                        ADD_FAILURE() << itsOwn;
                });
            }
            if (runs > stall.stalledRuns && unjudgedWatches.count > 0 && attempt < 3) {
                std::cout << "[ AGAIN    ] " << stall.name
                          << ": its run without a stall was unjudged too; the case is tried again\n";
                continue;
            }
            EXPECT_EQ(runs, stall.runs) << stall.name;
            ASSERT_EQ(failures.size(), static_cast<int>(stall.failures.size())) << stall.name;
            for (int index = 0; index < failures.size(); ++index) {
                const std::string message = failures.GetTestPartResult(index).message();
                EXPECT_NE(message.find(stall.failures[static_cast<std::size_t>(index)]), std::string::npos)
                    << stall.name << ": " << message;
            }
            break;
        }
    }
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
    EXPECT_TRUE(usedNoProcessorTime(child, 2 * shortPause, "its first line held up by a full pipe"));
    EXPECT_LT(child.status().rssAnonBytes, baseMemoryAllowance);

    const auto line = child.readLine(patience);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, std::string(fillerBytes, '\0') + progressLine(1));
    EXPECT_GE(child.waitForRssAnon(rssAnonOnceFilled(1), patience), rssAnonOnceFilled(1));
    close(pipeEnds[0]);
}

class EndingSignal : public testing::TestWithParam<int> {};

// The release build, so that a signal that ended it only at the pause's end would be a minute late.
TEST_P(EndingSignal, EndsTheRunAtOnceDuringAPause)
{
    Child child(releaseRun());
    ASSERT_TRUE(child.readLine(patience));
    const auto asleep = child.waitUntilAsleep(rssAnonOnceFilled(1), patience);
    ASSERT_TRUE(asleep) << "it was never seen in its first pause";

    const auto sent = Clock::now();
    child.sendSignal(GetParam());
    EXPECT_TRUE(killedBy(child.waitForExit(patience), GetParam()));
    EXPECT_TRUE(endedAtOnce(*asleep, sent, child.exited(), sigabbrev_np(GetParam())));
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
