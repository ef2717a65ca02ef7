// memramp as its users meet it: a process with real pipes, signals and the kernel's own accounting.
#include "child_process.hpp"

#include <array>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace memramp_test {
namespace {

const std::chrono::nanoseconds pauseLength{MEMRAMP_TEST_PAUSE_NS};
// A bound on every wait, far beyond what a step needs, so a fault fails the
// test instead of hanging it.
constexpr auto patience = 30s;

Launch shortPauseRun()
{
    Launch launch;
    launch.program = MEMRAMP_TEST_PROGRAM;
    return launch;
}

testing::AssertionResult exitedWith(const std::optional<int>& status, int code)
{
    if (!status)
        return testing::AssertionFailure() << "did not end in time";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == code)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << describeWaitStatus(*status);
}

testing::AssertionResult killedBy(const std::optional<int>& status, int signal)
{
    if (!status)
        return testing::AssertionFailure() << "did not end in time";
    if (WIFSIGNALED(*status) && WTERMSIG(*status) == signal)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << describeWaitStatus(*status);
}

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
        EXPECT_GE(line->arrived - child.started(), (step - 1) * pauseLength) << "step " << step;
        if (step > 1) {
            EXPECT_GE(line->arrived - previous, pauseLength / 2) << "step " << step << " came early";
        }
        previous = line->arrived;
    }

    EXPECT_TRUE(exitedWith(child.waitForExit(patience), 0));
    EXPECT_GE(child.exited() - child.started(), stepCount * pauseLength);
    EXPECT_LT(child.exited() - child.started(), stepCount * pauseLength + patience);
    EXPECT_EQ(child.readRestOfOutput(1s), "");
    EXPECT_EQ(child.readStandardError(1s), "");
}

TEST(Memory, HoldsOneMoreFilledBlockAfterEachStep)
{
    Child child(shortPauseRun());
    for (std::int64_t step = 1; step <= stepCount; ++step) {
        ASSERT_TRUE(child.readLine(patience)) << "no line for step " << step;
        const std::int64_t rssAnon = child.waitForRssAnon(step * blockBytes, patience);
        EXPECT_GE(rssAnon, step * blockBytes) << "step " << step;
        EXPECT_LE(rssAnon, step * blockBytes + baseMemoryAllowance) << "step " << step;
    }
    EXPECT_TRUE(exitedWith(child.waitForExit(patience), 0));
}

// Fills the pipe that fd writes to, so that the next write would block.
std::size_t fillPipe(int fd)
{
    std::array<char, 4096> filler{};
    std::size_t total = 0;
    for (;;) {
        const ssize_t written = write(fd, filler.data(), filler.size());
        if (written <= 0)
            return total;
        total += static_cast<std::size_t>(written);
    }
}

std::string readExactly(int fd, std::size_t count)
{
    std::string text(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        pollfd input{fd, POLLIN, 0};
        if (poll(&input, 1, 30'000) <= 0)
            break;
        const ssize_t got = read(fd, text.data() + done, count - done);
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return text;
}

TEST(Output, FirstLineReachesTheOutputBeforeAnyBlockIsTaken)
{
    std::array<int, 2> pipeEnds{};
    ASSERT_EQ(pipe2(pipeEnds.data(), O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK), 0);
    const std::size_t fillerBytes = fillPipe(pipeEnds[1]);

    Launch launch = shortPauseRun();
    launch.standardOutput = pipeEnds[1];
    Child child(launch);
    close(pipeEnds[1]);

    // Held up by the full pipe for several pauses, it waits idly with no block.
    std::this_thread::sleep_for(3 * pauseLength);
    const ProcessStatus waiting = child.status();
    EXPECT_EQ(waiting.state, 'S');
    EXPECT_LT(waiting.rssAnonBytes, baseMemoryAllowance);
    EXPECT_LT(child.cpuTime(), 100ms);

    EXPECT_EQ(readExactly(pipeEnds[0], fillerBytes).size(), fillerBytes);
    EXPECT_EQ(readExactly(pipeEnds[0], progressLine(1).size()), progressLine(1));
    EXPECT_GE(child.waitForRssAnon(blockBytes, patience), blockBytes);
    close(pipeEnds[0]);
}

class EndingSignal : public testing::TestWithParam<int> {};

TEST_P(EndingSignal, EndsTheRunDuringAPause)
{
    Child child(shortPauseRun());
    ASSERT_TRUE(child.readLine(patience));
    ASSERT_GE(child.waitForRssAnon(blockBytes, patience), blockBytes);

    child.sendSignal(GetParam());
    EXPECT_TRUE(killedBy(child.waitForExit(patience), GetParam()));
    EXPECT_EQ(child.readRestOfOutput(1s), "");
    EXPECT_EQ(child.readStandardError(1s), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, testing::Values(SIGINT, SIGHUP, SIGTERM),
    [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST(Allocation, FailureEndsTheRunWithOneLineOnStandardError)
{
    Launch launch = shortPauseRun();
    // Room for two blocks and the program itself, not for a third block.
    launch.addressSpaceLimit = 2 * blockBytes + 50 * mebibyte;
    Child child(launch);

    EXPECT_TRUE(exitedWith(child.waitForExit(patience), 1));
    EXPECT_EQ(child.readRestOfOutput(1s), progressLine(1) + progressLine(2) + progressLine(3));
    EXPECT_EQ(child.readStandardError(1s),
        "memramp: cannot allocate 104857600 bytes: Cannot allocate memory\n");
}

}  // namespace
}  // namespace memramp_test
