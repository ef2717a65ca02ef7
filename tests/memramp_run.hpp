// What the tests share: the builds they run, how long they wait, and how they judge an ending.
#pragma once

#include "child_process.hpp"

#include <chrono>
#include <optional>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace memramp_test {

using namespace memramp_harness;

// The short-pause build of memramp and its pause.
const std::chrono::nanoseconds shortPause{MEMRAMP_SHORT_PAUSE_NS};

inline Launch shortPauseRun()
{
    Launch launch;
    launch.program = MEMRAMP_SHORT_PAUSE_PROGRAM;
    return launch;
}

// A bound on every wait, far beyond what a step needs, so that a fault fails
// the test instead of hanging it.
constexpr auto patience = 30s;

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
