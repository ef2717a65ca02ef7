// memramp: grows the process by one filled 100 MiB block a minute for ten minutes, announcing each step.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <string_view>

#include <poll.h>
#include <unistd.h>

extern "C" char* allocMemory();

namespace {

// The test build shortens the pause; every other value is the program's own.
#ifndef MEMRAMP_PAUSE_NS
#define MEMRAMP_PAUSE_NS 60'000'000'000
#endif

constexpr std::int64_t stepCount = 10;
constexpr std::int64_t mebibytesPerStep = 100;
constexpr std::int64_t pauseNanoseconds = MEMRAMP_PAUSE_NS;
constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

constexpr std::array endingSignals{SIGINT, SIGHUP, SIGTERM, SIGPIPE};
// A process ended by signal N is reported by shells and container runtimes
// with status 128 + N.
constexpr int signalledStatusBase = 128;

void exitAsSignalled(int number)
{
    _exit(signalledStatusBase + number);
}

bool isIgnored(int number)
{
    struct sigaction current {};
    sigaction(number, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

// The kernel discards every signal whose action is the default when it is sent
// to PID 1 of a PID namespace, the entrypoint of a container, and a broken
// pipe does not end it either. There each ending signal that is not ignored
// gets a handler that ends the run with the status the signal would have given.
void catchEndingSignals()
{
    struct sigaction ending {};
    ending.sa_handler = exitAsSignalled;
    sigemptyset(&ending.sa_mask);
    for (const int number : endingSignals)
        if (!isIgnored(number))
            sigaction(number, &ending, nullptr);
}

void unblockEndingSignals()
{
    sigset_t ending;
    sigemptyset(&ending);
    for (const int number : endingSignals)
        sigaddset(&ending, number);
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
}

// TERM and PIPE get their default action even when the parent ignored them: a
// stop request and a vanished reader must end the run. Ignored INT and HUP stay
// ignored, as for any program started in the background or under nohup. The
// actions are in place before the unblocking lets a pending signal in.
void setUpSignals()
{
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
    if (getpid() == 1)
        catchEndingSignals();
    unblockEndingSignals();
}

// Room for the longest line, with any 64-bit amount.
using LineBuffer = std::array<char, 64>;

std::string_view progressLine(std::int64_t mebibytes, LineBuffer& buffer)
{
    constexpr std::string_view before = "Allocating ";
    constexpr std::string_view after = "Mb memory\n";
    char* end = std::copy(before.begin(), before.end(), buffer.data());
    end = std::to_chars(end, buffer.data() + buffer.size(), mebibytes).ptr;
    end = std::copy(after.begin(), after.end(), end);
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

void waitUntilWritable(int fd)
{
    pollfd output{fd, POLLOUT, 0};
    while (poll(&output, 1, -1) < 0 && errno == EINTR) {
    }
}

// Hands the whole text to fd, however the output takes it: in parts, after an
// interruption, or once a non-blocking output has room again. Any other error,
// or a write that takes nothing, ends it; the caller does not look at the outcome.
void writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written > 0)
            text.remove_prefix(static_cast<std::size_t>(written));
        else if (written < 0 && errno == EINTR)
            continue;
        else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            waitUntilWritable(fd);
        else
            return;
    }
}

timespec monotonicDeadline(std::int64_t nanosecondsFromNow)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const std::int64_t nanoseconds = deadline.tv_nsec + nanosecondsFromNow;
    deadline.tv_sec += static_cast<time_t>(nanoseconds / nanosecondsPerSecond);
    deadline.tv_nsec = static_cast<long>(nanoseconds % nanosecondsPerSecond);
    return deadline;
}

// The deadline is absolute, so an interruption, or a stop and continue, goes
// back to sleep until the same moment instead of starting the pause over.
void sleepUntil(const timespec& deadline)
{
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

int main()
{
    setUpSignals();
    LineBuffer line;
    for (std::int64_t step = 1; step <= stepCount; ++step) {
        writeAll(STDOUT_FILENO, progressLine(step * mebibytesPerStep, line));
        allocMemory();
        sleepUntil(monotonicDeadline(pauseNanoseconds));
    }
    return 0;
}
