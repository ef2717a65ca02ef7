// memramp where its users run it: odd signal settings from the parent, broken and stalled outputs, stops, containers.
#include "memramp_run.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace memramp_test {
namespace {

const std::vector<int> endingSignals{SIGINT, SIGHUP, SIGTERM, SIGPIPE};
// What /proc shows of an emulated process's signals is the emulator's own.
constexpr const char* emulatorHoldsTheSignalSettings
    = "the emulator keeps the program's signal mask and actions itself, and catches every signal to hand it on";

std::uint64_t signalMask(const std::vector<int>& signals)
{
    std::uint64_t mask = 0;
    for (const int signal : signals)
        mask |= signalBit(signal);
    return mask;
}

// Reads the first line and waits until the process is seen asleep with its
// first block, in its first pause, and says when it was seen so.
Clock::time_point reachFirstPause(Child& child)
{
    if (!child.readLine(patience))
        throw std::runtime_error("no first line");
    const auto asleep = child.waitUntilAsleep(rssAnonOnceFilled(1), patience);
    if (!asleep)
        throw std::runtime_error("not seen in its first pause");
    return *asleep;
}

// Watches the first pause from the first line, which the reader may have
// gone away after: the pause, and how the run ended or went on.
PauseSeen watchFirstPause(Child& child, bool readerGoesAway)
{
    if (!child.readLine(patience))
        throw std::runtime_error("no first line");
    if (readerGoesAway)
        child.closeOutput();
    return child.watchPause(rssAnonOnceFilled(1), patience);
}

// What the parent hands down, and what must still end the run: a signal, or
// with none, the reader going away.
struct HandedDown {
    std::string name;
    std::vector<int> ignored;
    std::vector<int> blocked;
    int sent;
    friend void PrintTo(const HandedDown& testCase, std::ostream* out) { *out << testCase.name; }
};

constexpr int readerGoesAway = 0;

class HandedDownSettings : public testing::TestWithParam<HandedDown> {};

// A signal must end the run at once: the release build, whose pause is a
// minute, takes it in its first pause. A reader that goes away ends it at
// its next line, after the short build's whole pause.
TEST_P(HandedDownSettings, StillEndTheRun)
{
    watchedAgainIfUnjudged([&] {
        const bool readerGoes = GetParam().sent == readerGoesAway;
        Launch launch = readerGoes ? shortPauseRun() : releaseRun();
        launch.ignoredSignals = GetParam().ignored;
        launch.blockedSignals = GetParam().blocked;
        Child child(launch);

        if (readerGoes) {
            const PauseSeen pause = watchFirstPause(child, true);
            EXPECT_TRUE(pause.ended) << "it did not end at its next line";
            EXPECT_TRUE(pausedFor(pause, shortPause, GetParam().name + ": until its next line"));
            EXPECT_TRUE(killedBy(child.waitForExit(patience), SIGPIPE));
            EXPECT_EQ(child.readStandardError(1s), "");
            return;
        }
        const Clock::time_point asleep = reachFirstPause(child);
        if (!leftOutUnderEmulation("SigBlk, SigIgn and SigCgt", emulatorHoldsTheSignalSettings)) {
            const ProcessStatus running = child.status();
            EXPECT_EQ(running.blockedSignals & signalMask(endingSignals), 0u);
            EXPECT_EQ(running.ignoredSignals & signalMask({SIGTERM, SIGPIPE}), 0u);
            EXPECT_EQ(running.ignoredSignals & signalMask({SIGINT, SIGHUP}),
                signalMask(GetParam().ignored) & signalMask({SIGINT, SIGHUP}));
            EXPECT_EQ(running.caughtSignals, 0u) << "no handler outside a container";
        }
        const auto sent = Clock::now();
        child.sendSignal(GetParam().sent);
        EXPECT_TRUE(killedBy(child.waitForExit(patience), GetParam().sent));
        EXPECT_TRUE(endedAtOnce(asleep, sent, child.exited(), GetParam().name));
        EXPECT_EQ(child.readRestOfOutput(1s), "");
        EXPECT_EQ(child.readStandardError(1s), "");
    });
}

INSTANTIATE_TEST_SUITE_P(Parent, HandedDownSettings,
    testing::Values(HandedDown{"TermIgnored", {SIGTERM}, {}, SIGTERM},
        HandedDown{"PipeIgnoredThenTerm", {SIGPIPE}, {}, SIGTERM},
        HandedDown{"EndingSignalsBlockedThenInt", {}, endingSignals, SIGINT},
        HandedDown{"EndingSignalsBlockedThenHup", {}, endingSignals, SIGHUP},
        HandedDown{"EndingSignalsBlockedThenTerm", {}, endingSignals, SIGTERM},
        HandedDown{"EverythingIgnoredThenTerm", endingSignals, {}, SIGTERM},
        HandedDown{"ReaderGoesAway", {}, {}, readerGoesAway},
        HandedDown{"PipeIgnoredThenReaderGoesAway", {SIGPIPE}, {}, readerGoesAway},
        HandedDown{"PipeBlockedThenReaderGoesAway", {}, {SIGPIPE}, readerGoesAway}),
    [](const auto& info) { return info.param.name; });

// Signals that the process survives, each sent at a share of the first pause.
struct Survived {
    std::string name;
    std::vector<int> ignored;
    std::vector<std::pair<double, int>> signalsAt;
    friend void PrintTo(const Survived& testCase, std::ostream* out) { *out << testCase.name; }
};

class SurvivedSignals : public testing::TestWithParam<Survived> {};

TEST_P(SurvivedSignals, LeaveTheEndOfThePauseWhereItWas)
{
    watchedAgainIfUnjudged([&] {
        Launch launch = shortPauseRun();
        launch.ignoredSignals = GetParam().ignored;
        Child child(launch);
        ASSERT_TRUE(child.readLine(patience));

        std::size_t signalsSent = 0;
        Clock::time_point lastSent;
        const PauseSeen pause = child.watchPause(rssAnonOnceFilled(1), patience, [&](Clock::time_point asleep) {
            const auto& signalsAt = GetParam().signalsAt;
            if (signalsSent == signalsAt.size())
                return;
            const auto& [share, signal] = signalsAt[signalsSent];
            if (Clock::now() - asleep < std::chrono::duration_cast<Clock::duration>(share * shortPause))
                return;
            if (signalsSent == 0 && !leftOutUnderEmulation("SigIgn", emulatorHoldsTheSignalSettings)) {
                EXPECT_EQ(child.status().ignoredSignals & signalMask(GetParam().ignored), signalMask(GetParam().ignored));
            }
            child.sendSignal(signal);
            lastSent = Clock::now();
            ++signalsSent;
        });
        ASSERT_EQ(signalsSent, GetParam().signalsAt.size()) << "the pause ended before every signal was sent";
        ASSERT_TRUE(pause.next) << "the run did not go on";
        EXPECT_EQ(pause.next->text, progressLine(2));
        // A stop past the pause's end holds it up to the continue, when the
        // pause, its end passed, is over at once. Started over at the last
        // signal, the pause would end a whole pause after it.
        EXPECT_TRUE(pausedFor(pause, shortPause, GetParam().name, lastSent - *pause.firstAsleep));
    });
}

INSTANTIATE_TEST_SUITE_P(Signals, SurvivedSignals,
    testing::Values(Survived{"IgnoredInt", {SIGINT}, {{0.6, SIGINT}}},
        Survived{"IgnoredHup", {SIGHUP}, {{0.6, SIGHUP}}},
        Survived{"Chld", {}, {{0.6, SIGCHLD}}},
        Survived{"Winch", {}, {{0.6, SIGWINCH}}},
        Survived{"Urg", {}, {{0.6, SIGURG}}},
        Survived{"StoppedAndContinuedWithinThePause", {}, {{0.2, SIGSTOP}, {0.6, SIGCONT}}},
        Survived{"StoppedPastTheEndOfThePause", {}, {{0.2, SIGSTOP}, {1.5, SIGCONT}}}),
    [](const auto& info) { return info.param.name; });

// An output that fails every write, but not with a broken pipe.
struct FailingOutput {
    std::string name;
    bool closed;
    std::string device;
    friend void PrintTo(const FailingOutput& testCase, std::ostream* out) { *out << testCase.name; }
};

class FailingOutputs : public testing::TestWithParam<FailingOutput> {};

TEST_P(FailingOutputs, LeaveTheScheduleUnchanged)
{
    watchedAgainIfUnjudged([&] {
        Launch launch = shortPauseRun();
        launch.closeStandardOutput = GetParam().closed;
        const int device = GetParam().device.empty() ? -1 : open(GetParam().device.c_str(), O_WRONLY | O_CLOEXEC);
        if (device >= 0)
            launch.standardOutput = device;
        Child child(launch);
        if (device >= 0)
            close(device);

        // With no line to read, a pause is over once the next block grows.
        for (std::int64_t step = 1; step <= stepCount; ++step) {
            if (step == stepCount) {
                const std::int64_t rssAnon = child.waitForRssAnon(rssAnonOnceFilled(stepCount), patience);
                EXPECT_GE(rssAnon, rssAnonOnceFilled(stepCount));
                EXPECT_LE(rssAnon, stepCount * blockBytes + baseMemoryAllowance);
            }
            const PauseSeen pause = child.watchPause(rssAnonOnceFilled(step), patience);
            EXPECT_TRUE(pausedFor(pause, shortPause, GetParam().name + ", step " + std::to_string(step)));
            EXPECT_EQ(pause.ended, step == stepCount) << "step " << step;
        }
        EXPECT_TRUE(exitedWith(child.waitForExit(patience), 0));
        EXPECT_EQ(child.readStandardError(1s), "");
    });
}

INSTANTIATE_TEST_SUITE_P(Output, FailingOutputs,
    testing::Values(FailingOutput{"Closed", true, ""}, FailingOutput{"DevFull", false, "/dev/full"}),
    [](const auto& info) { return info.param.name; });

// Reads count bytes from fd a little at a time, as a slow reader does.
std::size_t readSlowly(int fd, std::size_t count)
{
    constexpr std::size_t chunkBytes = 1024;
    std::array<char, chunkBytes> chunk{};
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = read(fd, chunk.data(), std::min(chunkBytes, count - done));
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
        std::this_thread::sleep_for(5ms);
    }
    return done;
}

TEST(Output, StalledNonBlockingReaderLosesNoLineAndCostsNoProcessorTime)
{
    const auto pipeEnds = makeNonBlockingPipe();
    Launch launch = shortPauseRun();
    launch.standardOutput = pipeEnds[1];
    launch.outputReadEnd = pipeEnds[0];
    Child child(launch);

    constexpr std::int64_t stepsBeforeStall = 3;
    for (std::int64_t step = 1; step <= stepsBeforeStall; ++step) {
        const auto line = child.readLine(patience);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->text, progressLine(step));
    }
    ASSERT_GE(child.waitForRssAnon(rssAnonOnceFilled(stepsBeforeStall), patience), rssAnonOnceFilled(stepsBeforeStall));
    const std::size_t fillerBytes = fillPipe(pipeEnds[1]);
    close(pipeEnds[1]);

    // The next line waits on the full pipe for longer than a pause.
    std::this_thread::sleep_for(2 * shortPause);
    EXPECT_TRUE(usedNoProcessorTime(child, 2 * shortPause, "its fourth line held up by a full pipe"));

    ASSERT_EQ(readSlowly(child.outputFd(), fillerBytes), fillerBytes);
    for (std::int64_t step = stepsBeforeStall + 1; step <= stepCount; ++step) {
        const auto line = child.readLine(patience);
        ASSERT_TRUE(line) << "no line for step " << step;
        EXPECT_EQ(line->text, progressLine(step));
    }
    EXPECT_TRUE(exitedWith(child.waitForExit(patience), 0));
    EXPECT_EQ(child.readRestOfOutput(1s), "");
    EXPECT_EQ(child.readStandardError(1s), "");
    close(pipeEnds[0]);
}

// As PID 1 of a PID namespace: what ends it, and the status it ends with.
struct AsInit {
    std::string name;
    std::vector<int> ignored;
    std::vector<int> sent;
    bool readerGoesAway;
    int expectedStatus;
    friend void PrintTo(const AsInit& testCase, std::ostream* out) { *out << testCase.name; }
};

class ContainerEntrypoint : public testing::TestWithParam<AsInit> {};

TEST_P(ContainerEntrypoint, EndsWithTheStatusOfTheSignal)
{
    if (!canMakePidNamespace())
        GTEST_SKIP() << "cannot make a PID namespace here: it takes root (CAP_SYS_ADMIN)";
    watchedAgainIfUnjudged([&] {
        const bool readerGoes = GetParam().readerGoesAway;
        Launch launch = readerGoes ? shortPauseRun() : releaseRun();
        launch.newPidNamespace = true;
        launch.ignoredSignals = GetParam().ignored;
        Child child(launch);

        if (readerGoes) {
            const PauseSeen pause = watchFirstPause(child, true);
            EXPECT_TRUE(pause.ended) << "it did not end at its next line";
            EXPECT_TRUE(pausedFor(pause, shortPause, GetParam().name + ": until its next line"));
            EXPECT_TRUE(exitedWith(child.waitForExit(patience), GetParam().expectedStatus));
            EXPECT_EQ(child.readStandardError(1s), "");
            return;
        }
        const Clock::time_point asleep = reachFirstPause(child);
        const std::uint64_t keptIgnored = signalMask(GetParam().ignored) & signalMask({SIGINT, SIGHUP});
        const std::uint64_t caught = signalMask(endingSignals) & ~keptIgnored;
        if (!leftOutUnderEmulation("SigCgt", emulatorHoldsTheSignalSettings)) {
            EXPECT_EQ(child.status().caughtSignals, caught);
        }
        const auto sent = Clock::now();
        for (const int signal : GetParam().sent)
            child.sendSignal(signal);
        EXPECT_TRUE(exitedWith(child.waitForExit(patience), GetParam().expectedStatus));
        EXPECT_TRUE(endedAtOnce(asleep, sent, child.exited(), GetParam().name));
        EXPECT_EQ(child.readRestOfOutput(1s), "");
        EXPECT_EQ(child.readStandardError(1s), "");
    });
}

INSTANTIATE_TEST_SUITE_P(Pid1, ContainerEntrypoint,
    testing::Values(AsInit{"Term", {}, {SIGTERM}, false, 128 + SIGTERM},
        AsInit{"Int", {}, {SIGINT}, false, 128 + SIGINT},
        AsInit{"Hup", {}, {SIGHUP}, false, 128 + SIGHUP},
        AsInit{"BrokenPipe", {}, {}, true, 128 + SIGPIPE},
        AsInit{"TermIgnoredByParent", {SIGTERM}, {SIGTERM}, false, 128 + SIGTERM},
        AsInit{"IgnoredIntAndHupThenTerm", {SIGINT, SIGHUP}, {SIGINT, SIGHUP, SIGTERM}, false, 128 + SIGTERM}),
    [](const auto& info) { return info.param.name; });

TEST(Containers, ReleaseBinaryRunsAloneInAnEmptyRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "chroot takes root";
    std::string folder = (std::filesystem::temp_directory_path() / "memramp-root-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    std::filesystem::copy_file(MEMRAMP_RELEASE_PROGRAM, folder + "/memramp");

    Launch launch = run("/memramp");
    // An emulator is a static file too, and goes into the root beside it.
    if (underEmulation) {
        const std::filesystem::path emulator(launcher);
        std::filesystem::copy_file(emulator, folder / emulator.filename());
        launch.launcher = "/" + emulator.filename().string();
    }
    launch.rootDirectory = folder;
    {
        Child child(launch);
        const auto line = child.readLine(patience);
        ASSERT_TRUE(line) << "it did not start alone: " << child.readStandardError(1s);
        EXPECT_EQ(line->text, progressLine(1));
        EXPECT_GE(child.waitForRssAnon(rssAnonOnceFilled(1), patience), rssAnonOnceFilled(1));
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace memramp_test
