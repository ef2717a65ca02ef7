// What the tests share: the builds they run, how long they wait, and how they judge an ending.
#pragma once

#include "child_process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace memramp_test {

using namespace memramp_harness;

// The short-pause build of memramp and its pause.
constexpr std::chrono::nanoseconds shortPause{MEMRAMP_SHORT_PAUSE_NS};

// The builds under test run through this launcher when it is given: an
// emulator, for the builds of another architecture.
constexpr const char* launcher = MEMRAMP_LAUNCHER;
constexpr bool underEmulation = sizeof(MEMRAMP_LAUNCHER) > 1;

// What the process may hold beyond its blocks: its own code, stack and heap.
// Under emulation RssAnon also counts the emulator's own memory, some 6 to
// 7 MiB of qemu-aarch64's.
constexpr std::int64_t baseMemoryAllowance = (underEmulation ? 16 : 4) * mebibyte;

// The least RssAnon that shows the given number of blocks filled. Before
// Linux 6.2 the kernel gathered a thread's count of resident pages in
// batches of 64 page faults, so /proc could show up to 64 pages fewer than
// the process held, and a process asleep in its pause stays behind.
inline std::int64_t rssAnonOnceFilled(std::int64_t blocks)
{
    constexpr std::int64_t countingBatchPages = 64;
    return blocks * blockBytes - countingBatchPages * sysconf(_SC_PAGESIZE);
}

inline Launch run(const char* program)
{
    Launch launch;
    launch.program = program;
    launch.launcher = launcher;
    return launch;
}

inline Launch shortPauseRun()
{
    return run(MEMRAMP_SHORT_PAUSE_PROGRAM);
}

inline Launch releaseRun()
{
    return run(MEMRAMP_RELEASE_PROGRAM);
}

// Whether a check has to be left out because an emulator stands between the
// process and what /proc says of it; if so, it says which and why.
inline bool leftOutUnderEmulation(const char* check, const char* reason)
{
    if (underEmulation)
        std::cout << "[ LEFT OUT ] " << check << ", under emulation: " << reason << "\n";
    return underEmulation;
}

// A bound on every wait, far beyond what a step needs, so that a fault fails
// the test instead of hanging it: 60 s here, and more in the lab's guests,
// whose emulated processors fill a block far more slowly and whose pause is
// longer to match; ten times what the slowest of them takes for a step
// beside a full load of the machine.
constexpr auto patience = 60 * shortPause;

// How far a pause may run over: the timer's own slack and the delay of its
// wake-up, which grow with the load as the watcher's own delays do; so the
// bound is a few milliseconds and twice the longest the watcher went between
// two looks. Beyond a quarter of the pause, the watch was too coarse to tell.
// An emulated machine may hold one of its processors off while the others
// run, so memramp's wake-up may come late while the watcher's looks do not:
// a pause seen running over by less than a quarter of it cannot tell that
// from a pause too long.
constexpr auto timerSlack = std::chrono::milliseconds(5);
// The pause's deadline is set a moment before memramp falls asleep, in which
// it runs on. A watcher that saw the fill under way bounds the pause from
// there; one that came too late for it, from the fall asleep, and allows
// this moment for it.
constexpr auto deadlineToSleep = std::chrono::milliseconds(1);

inline Clock::duration pauseSlack(const PauseSeen& seen)
{
    return timerSlack + 2 * seen.longestGap;
}

// The watches of the case under way that could not judge their pause, and
// why the last of them could not.
struct UnjudgedWatches {
    int count = 0;
    std::string last;
};
inline UnjudgedWatches unjudgedWatches;

inline testing::AssertionResult unjudged(const std::string& why)
{
    ++unjudgedWatches.count;
    unjudgedWatches.last = why;
    return testing::AssertionFailure() << why;
}

// Where in the pause the watcher went longest without a look: which part
// of it the machine held the watcher off for.
inline std::string widestGapFell(const PauseSeen& seen)
{
    if (!seen.firstAsleep || seen.longestGapEnded <= *seen.firstAsleep)
        return "the widest ending before it was seen asleep";
    return "the widest ending " + inSeconds(seen.longestGapEnded - *seen.firstAsleep) + " after it was seen asleep";
}

// Whether the pause seen lasted its length, from the end of the fill to the
// next line, within the slack: printed whether it holds or not. A pause cut
// short, or run over by a quarter of it or more, is so however coarse the
// watch; a pause run over by less, or a watch too coarse to tell, fails and
// is counted as unjudged.
inline testing::AssertionResult pausedFor(const PauseSeen& seen, Clock::duration pause, const std::string& what,
    Clock::duration expectedLength = Clock::duration::zero())
{
    const Clock::duration length = std::max(pause, expectedLength);
    if (!seen.firstAsleep)
        return testing::AssertionFailure() << what << ": it was never seen asleep with its blocks filled";
    if (!seen.over)
        return testing::AssertionFailure() << what << ": its pause did not end in time";
    const Clock::duration slack = pauseSlack(seen);
    // How long the pause may have lasted, at most, and the least it must.
    const bool fillSeen = seen.fillUnderway.has_value();
    const Clock::duration atMost = fillSeen ? seen.fromFillAtMost() : seen.asleepAtMost();
    const Clock::duration least = fillSeen ? pause : pause - deadlineToSleep;
    std::cout << "[ PAUSE    ] " << what << ": asleep at least " << inSeconds(seen.asleepAtLeast()) << ", at most "
              << inSeconds(atMost) << (fillSeen ? " from the fill" : " from its fall asleep") << "; bounds "
              << inSeconds(least) << " to " << inSeconds(length + slack) << " (looks at most "
              << inSeconds(seen.longestGap) << " apart)\n";
    if (atMost < least)
        return testing::AssertionFailure() << what << ": the pause was cut short";
    if (seen.asleepAtLeast() >= length + pause / 4)
        return testing::AssertionFailure() << what << ": the pause ran long";
    if (seen.asleepAtLeast() > length + slack)
        return unjudged(what + ": the pause ran long, by " + inSeconds(seen.asleepAtLeast() - length)
            + " while the watcher's looks came at most " + inSeconds(seen.longestGap)
            + " apart: its wake-up may have been held off");
    if (slack > pause / 4)
        return unjudged(what + ", looks " + inSeconds(seen.longestGap) + " apart, " + widestGapFell(seen)
            + ": the watcher's looks were too far apart to judge the pause");
    return testing::AssertionSuccess();
}

// Runs a case that watches pauses. The machine's load can hold the watcher
// off for a good part of a pause, or memramp's wake-up, and then its watch
// cannot judge it: a case whose only failures are such watches runs once
// more from its start, and says so. A second unjudged watch fails it.
// Whatever else the first run met is reported as it was: its failures, then
// a skip or what it threw.
inline void watchedAgainIfUnjudged(const std::function<void()>& runCase)
{
    testing::TestPartResultArray results;
    std::exception_ptr thrown;
    {
        const testing::ScopedFakeTestPartResultReporter intercept(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        unjudgedWatches = {};
        try {
            runCase();
        } catch (...) {
            thrown = std::current_exception();
        }
    }
    int failures = 0;
    const testing::TestPartResult* skip = nullptr;
    for (int index = 0; index < results.size(); ++index) {
        const testing::TestPartResult& result = results.GetTestPartResult(index);
        failures += result.failed() ? 1 : 0;
        if (result.skipped())
            skip = &result;
    }
    if (unjudgedWatches.count > 0 && unjudgedWatches.count == failures && !skip && !thrown) {
        std::cout << "[ AGAIN    ] " << unjudgedWatches.last << "; the case runs once more\n";
        unjudgedWatches = {};
        runCase();
        return;
    }
    for (int index = 0; index < results.size(); ++index) {
        const testing::TestPartResult& result = results.GetTestPartResult(index);
        if (result.failed())
            ADD_FAILURE_AT(result.file_name() ? result.file_name() : "?", result.line_number()) << result.message();
    }
    if (thrown)
        std::rethrow_exception(thrown);
    if (skip)
        GTEST_SKIP() << skip->message();
}

// Whether the process ended at once on a signal sent in the release build's first pause.
inline testing::AssertionResult endedAtOnce(Clock::time_point firstAsleep, Clock::time_point sent,
    Clock::time_point ended, const std::string& what)
{
    const AtOnceVerdict verdict = judgeAtOnce(sent - firstAsleep, ended - sent, what);
    std::cout << verdict.line << '\n';
    if (!verdict.failure.empty())
        return testing::AssertionFailure() << verdict.failure;
    return testing::AssertionSuccess();
}

// Whether the process, asleep, used no processor time over the given time:
// its main thread's run time from the scheduler's own count, exact for a
// sleeping process, read while it sleeps; printed with its bound.
inline testing::AssertionResult usedNoProcessorTime(const Child& child, Clock::duration over, const std::string& what)
{
    constexpr std::chrono::nanoseconds bound = std::chrono::milliseconds(1);
    const char stateBefore = child.status().state;
    const auto ranBefore = child.runTimeWhileAsleep();
    std::this_thread::sleep_for(over);
    const auto ranAfter = child.runTimeWhileAsleep();
    const char stateAfter = child.status().state;
    const auto ran = ranAfter - ranBefore;
    std::cout << "[ CPU      ] " << what << ": ran " << ran.count() << " ns in " << inSeconds(over)
              << " of waiting (bound " << bound.count() << " ns)\n";
    if (stateBefore != 'S' || stateAfter != 'S')
        return testing::AssertionFailure() << what << ": it was not asleep (" << stateBefore << ", then " << stateAfter << ")";
    if (ranBefore.count() < 0 || ranAfter.count() < 0)
        return testing::AssertionFailure() << what << ": no run time in /proc/PID/schedstat";
    if (ran > bound)
        return testing::AssertionFailure() << what << ": it ran " << ran.count() << " ns while it waited";
    return testing::AssertionSuccess();
}

inline testing::AssertionResult exitedWith(const std::optional<int>& status, int code)
{
    if (!status)
        return testing::AssertionFailure() << "did not end in time";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == code)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << describeWaitStatus(*status);
}

inline testing::AssertionResult killedBy(const std::optional<int>& status, int signal)
{
    if (!status)
        return testing::AssertionFailure() << "did not end in time";
    if (WIFSIGNALED(*status) && WTERMSIG(*status) == signal)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << describeWaitStatus(*status);
}

}  // namespace memramp_test
