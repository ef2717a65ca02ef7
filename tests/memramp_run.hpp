// What the tests share: the builds they run, how long they wait, and how they judge an ending.
#pragma once

#include "child_process.hpp"

#include <chrono>
#include <iostream>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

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

// Whether a check has to be left out because an emulator stands between the
// process and what /proc says of it; if so, it says which and why.
inline bool leftOutUnderEmulation(const char* check, const char* reason)
{
    if (underEmulation)
        std::cout << "[ LEFT OUT ] " << check << ", under emulation: " << reason << "\n";
    return underEmulation;
}

// A bound on every wait, far beyond what a step needs, so that a fault fails
// the test instead of hanging it: 30 s here, and more in the lab's guests,
// whose emulated processors fill a block far more slowly and whose pause is
// longer to match.
constexpr auto patience = 30 * shortPause;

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
