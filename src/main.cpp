// memramp: grows the process by one filled 100 MiB block a minute for ten minutes, announcing each step.
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>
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

// Unblocks what the parent may have blocked, and restores the default action of
// TERM and PIPE even when the parent ignored them: a stop request and a vanished
// reader must end the run. Ignored INT and HUP stay ignored, as for any program
// started in the background or under nohup.
void setUpSignals()
{
    sigset_t endingSignals;
    sigemptyset(&endingSignals);
    for (const int number : {SIGINT, SIGHUP, SIGTERM, SIGPIPE})
        sigaddset(&endingSignals, number);
    sigprocmask(SIG_UNBLOCK, &endingSignals, nullptr);

    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
}

std::string progressLine(std::int64_t mebibytes)
{
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), mebibytes).ptr;
    return "Allocating " + std::string(digits, end) + "Mb memory\n";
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
    for (std::int64_t step = 1; step <= stepCount; ++step) {
        writeAll(STDOUT_FILENO, progressLine(step * mebibytesPerStep));
        allocMemory();
        sleepUntil(monotonicDeadline(pauseNanoseconds));
    }
    return 0;
}
