// Runs memramp as a child process, with the signals, limits and outputs that a test or the benchmark sets, and watches it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace memramp_harness {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int64_t mebibyte = 1'048'576;
constexpr std::int64_t blockBytes = 100 * mebibyte;
constexpr std::int64_t stepCount = 10;

// The line that announces the given step, 1 to 10.
std::string progressLine(std::int64_t step);

// The release build's pause, mid-way through which a signal must end it at once.
constexpr auto releasePause = std::chrono::seconds(60);

// A time as the tests print it: "1.0012 s".
std::string inSeconds(Clock::duration duration);

// Whether the process ended at once on a signal sent in the release build's
// first pause, the given time after it was first seen asleep there: well
// inside the pause, which had most of its minute to run. The line that says
// so, and what failed, empty where nothing did.
struct AtOnceVerdict {
    std::string line;
    std::string failure;
};
AtOnceVerdict judgeAtOnce(Clock::duration sentIntoPause, Clock::duration endedAfterSent, const std::string& what);

struct Launch {
    std::string program;
    // Runs the program through this one, such as an emulator, when it is given.
    std::string launcher;
    std::vector<std::string> arguments;
    // Every other signal starts with its default action and unblocked.
    std::vector<int> ignoredSignals;
    std::vector<int> blockedSignals;
    rlim_t addressSpaceLimit = RLIM_INFINITY;
    // Standard output: a pipe that the test reads, unless a descriptor is given
    // here to be handed over as it is, or standard output is to be closed.
    // A test that hands over the writing end of its own pipe may give its
    // reading end too, for the child object to read from; both stay the test's.
    std::optional<int> standardOutput;
    int outputReadEnd = -1;
    bool closeStandardOutput = false;
    // Start it as PID 1 of a new PID namespace, as a container starts its entrypoint.
    bool newPidNamespace = false;
    // Start it under chroot in this folder; the program's path is then inside it.
    std::string rootDirectory;
    // Start it in this cgroup, a folder of a cgroup file system (v1 or v2),
    // which it joins before the program starts.
    std::string cgroup;
};

struct Line {
    std::string text;
    Clock::time_point arrived;
};

// What /proc/PID/status says of a process: its state, memory in bytes, signal sets and context switches.
struct ProcessStatus {
    char state = '?';
    std::int64_t rssAnonBytes = 0;
    std::int64_t vmRssBytes = 0;
    std::int64_t vmSizeBytes = 0;
    std::int64_t vmSwapBytes = 0;
    std::uint64_t blockedSignals = 0;
    std::uint64_t ignoredSignals = 0;
    std::uint64_t caughtSignals = 0;
    std::int64_t voluntarySwitches = 0;
    std::int64_t involuntarySwitches = 0;
};

std::uint64_t signalBit(int signal);

// What a watcher saw of one pause, in the moments of its own looks: the
// last look that saw the fill under way, the latest moment known to lie
// before the process fell asleep (a look that saw it busy, or what the
// scheduler's count of its run time gives), the first and the last look
// that saw it asleep with its blocks filled, and the first look at which the
// pause was over: its next line, the end of its output, its end, or its next
// block begun. However late the looks come, the process slept at least
// asleepAtLeast() and at most asleepAtMost(), and no more than
// fromFillAtMost() passed from the fill's end to the pause's.
struct PauseSeen {
    std::optional<Clock::time_point> fillUnderway;
    Clock::time_point lastBusy;
    std::optional<Clock::time_point> firstAsleep;
    Clock::time_point lastAsleep;
    std::optional<Clock::time_point> over;
    // The next line, if that is what ended the pause.
    std::optional<Line> next;
    bool ended = false;
    // The longest the watcher went from one look to the next, and the look
    // that ended it.
    Clock::duration longestGap{};
    Clock::time_point longestGapEnded;

    Clock::duration asleepAtLeast() const { return firstAsleep ? lastAsleep - *firstAsleep : Clock::duration{}; }
    Clock::duration asleepAtMost() const { return over ? *over - lastBusy : Clock::duration::max(); }
    Clock::duration fromFillAtMost() const
    {
        return over && fillUnderway ? *over - *fillUnderway : Clock::duration::max();
    }
};

class Child {
public:
    explicit Child(const Launch& launch);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    int outputFd() const { return output_; }
    Clock::time_point started() const { return started_; }

    // The next line on standard output, or nothing if none came within the
    // timeout or the output ended.
    std::optional<Line> readLine(Clock::duration timeout);
    // Whether readLine has seen standard output end.
    bool outputEnded() const { return outputEnded_; }
    // All that standard output still carries, up to its end.
    std::string readRestOfOutput(Clock::duration timeout);
    // All of standard error, up to its end.
    std::string readStandardError(Clock::duration timeout);
    // Closes the reading end of its output, as a reader that goes away does.
    void closeOutput();

    ProcessStatus status() const;
    // Waits until RssAnon reaches the given size or the timeout passes, and
    // returns the last RssAnon seen.
    std::int64_t waitForRssAnon(std::int64_t bytes, Clock::duration timeout) const;
    // Processor time (user and system) that the process has used so far: in
    // clock ticks, as a duration, and from its CPU clock, to the nanosecond.
    std::int64_t cpuTicks() const;
    Clock::duration cpuTime() const;
    std::chrono::nanoseconds scheduledTime() const;
    // The time the process's main thread has run, from the scheduler's own
    // count (/proc/PID/schedstat), which is exact while it sleeps.
    std::chrono::nanoseconds runTimeWhileAsleep() const;

    // Waits until the process is seen asleep with its RssAnon at
    // filledRssAnon or more, and says when; nothing if not within the timeout.
    std::optional<Clock::time_point> waitUntilAsleep(std::int64_t filledRssAnon, Clock::duration timeout) const;
    // Watches the process from now through its next pause: the pause after
    // its RssAnon has reached filledRssAnon, until the pause is over or the
    // timeout passes. Each look during the pause calls duringPause, if
    // given, with the moment the process was first seen asleep.
    PauseSeen watchPause(std::int64_t filledRssAnon, Clock::duration timeout,
        const std::function<void(Clock::time_point firstAsleep)>& duringPause = {});

    void sendSignal(int signal) const;
    // The raw wait status, or nothing if the process did not end within the
    // timeout (it is then killed, and exited() is that moment).
    std::optional<int> waitForExit(Clock::duration timeout);
    Clock::time_point exited() const { return exited_; }

private:
    // A moment at which the process was seen asleep, and the time it had
    // run by then; the first is its start, before it ran.
    struct Settled {
        Clock::time_point at;
        std::chrono::nanoseconds ran;
    };
    // A quick look at the process: its state, its resident memory that no
    // file backs, and, if it was asleep throughout the look, the time it has
    // run by the scheduler's count, which is exact then.
    struct Glance {
        char state = '?';
        std::int64_t anonBytes = 0;
        std::optional<std::chrono::nanoseconds> ran;
    };
    Glance glance() const;

    Settled lastSettled_{};
    pid_t pid_ = -1;
    bool reaped_ = false;
    int output_ = -1;
    bool ownsOutput_ = true;
    bool outputEnded_ = false;
    int error_ = -1;
    std::string pendingOutput_;
    Clock::time_point started_;
    Clock::time_point exited_;
};

// Describes a wait status for a test's failure message.
std::string describeWaitStatus(int status);
// A pipe whose writing end does not block, as a log collector's may be.
std::array<int, 2> makeNonBlockingPipe();
// Fills the pipe that fd writes to with zero bytes, so that the next write
// would block, and returns how many it took.
std::size_t fillPipe(int fd);

// Whether this process may start a child in a new PID namespace.
bool canMakePidNamespace();

}  // namespace memramp_harness
