// Runs memramp as a child process, with the signals, limits and outputs that a test sets, and watches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace memramp_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int64_t mebibyte = 1'048'576;
constexpr std::int64_t blockBytes = 100 * mebibyte;
constexpr std::int64_t stepCount = 10;
// What the process may hold beyond its blocks: its own code, stack and heap.
constexpr std::int64_t baseMemoryAllowance = 4 * mebibyte;

// The line that announces the given step, 1 to 10.
std::string progressLine(std::int64_t step);

struct Launch {
    std::string program;
    std::vector<std::string> arguments;
    // Every other signal starts with its default action and unblocked.
    std::vector<int> ignoredSignals;
    std::vector<int> blockedSignals;
    rlim_t addressSpaceLimit = RLIM_INFINITY;
    // Standard output: a pipe that the test reads, unless a descriptor is given
    // here to be handed over as it is, or standard output is to be closed.
    std::optional<int> standardOutput;
    bool closeStandardOutput = false;
};

struct Line {
    std::string text;
    Clock::time_point arrived;
};

// What /proc/PID/status says of a process, in bytes and signal sets.
struct ProcessStatus {
    char state = '?';
    std::int64_t rssAnonBytes = 0;
    std::int64_t vmRssBytes = 0;
    std::uint64_t blockedSignals = 0;
    std::uint64_t ignoredSignals = 0;
    std::uint64_t caughtSignals = 0;
};

std::uint64_t signalBit(int signal);

class Child {
public:
    explicit Child(const Launch& launch);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    // The next line on standard output, or nothing if none came within the
    // timeout or the output ended.
    std::optional<Line> readLine(Clock::duration timeout);
    // All that standard output still carries, up to its end.
    std::string readRestOfOutput(Clock::duration timeout);
    // All of standard error, up to its end.
    std::string readStandardError(Clock::duration timeout);

    ProcessStatus status() const;
    // Waits until RssAnon reaches the given size or the timeout passes, and
    // returns the last RssAnon seen.
    std::int64_t waitForRssAnon(std::int64_t bytes, Clock::duration timeout) const;
    // Processor time (user and system) that the process has used so far.
    Clock::duration cpuTime() const;

    void sendSignal(int signal) const;
    // The raw wait status, or nothing if the process did not end within the
    // timeout (it is then killed).
    std::optional<int> waitForExit(Clock::duration timeout);
    Clock::time_point exited() const { return exited_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int output_ = -1;
    int error_ = -1;
    std::string pendingOutput_;
    Clock::time_point started_;
    Clock::time_point exited_;
};

// Describes a wait status for a test's failure message.
std::string describeWaitStatus(int status);

}  // namespace memramp_test
