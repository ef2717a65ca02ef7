// Runs memramp as a child process, with the signals, limits and outputs that a test or the benchmark sets, and watches it.
#include "child_process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace memramp_harness {

namespace {

// Reads errno, so it must be called right after the call that failed, before anything else can
// change it.
[[noreturn]] void throwSystemError(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Both ends close on exec, so no program started here inherits them by accident. The copies that
// dup2 makes lack that flag and stay open.
std::array<int, 2> makePipe()
{
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0)
        throwSystemError("pipe2");
    return ends;
}

// Sets the descriptor to -1, so a second call does nothing and cannot close a number that has been
// given to another file since.
void closeIfOpen(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Runs in the child between fork and exec, so it calls only what is safe there.
void setSignals(const std::vector<int>& ignored, const std::vector<int>& blocked)
{
    // Ignored signals stay ignored across exec, so whatever the harness inherited would reach the
    // program. Starting from the defaults makes the two lists the whole truth.
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            std::signal(signal, SIG_DFL);
    for (const int signal : ignored)
        std::signal(signal, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    for (const int signal : blocked)
        sigaddset(&mask, signal);
    // Replaces the mask instead of adding to it, as a blocked signal also survives exec.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// Reads what fd has until it ends or the timeout passes.
std::string readUntilEnd(int fd, Clock::duration timeout)
{
    std::string text;
    // A descriptor of -1 stands for an output that is closed or was never opened.
    if (fd < 0)
        return text;
    const auto deadline = Clock::now() + timeout;
    std::array<char, 4096> buffer{};
    while (Clock::now() < deadline) {
        pollfd input{fd, POLLIN, 0};
        // The cast cuts off fractions, so with 0.4 ms left poll would get 0 and the loop would
        // spin. The added millisecond makes it wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A timeout and an interrupted poll both come here; the loop's condition decides whether
        // time is left.
        if (poll(&input, 1, static_cast<int>(left.count()) + 1) <= 0)
            continue;
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return text;
}

// Moves the calling process into the cgroup whose cgroup.procs file is given;
// "0" names the writer itself. Runs between fork and exec.
bool joinCgroup(const std::string& procsFile)
{
    const int fd = open(procsFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Joined before exec, so the program's memory is charged to the cgroup from its first page on.
    const bool joined = write(fd, "0", 1) == 1;
    close(fd);
    return joined;
}

// fork, or a fork whose child is PID 1 of a new PID namespace.
pid_t forkChild(bool newPidNamespace)
{
    if (!newPidNamespace)
        return fork();
    // SIGCHLD is the signal sent when the child ends; with it waitpid works as for a forked child.
    constexpr unsigned long flags = CLONE_NEWPID | SIGCHLD;
    // With no stack given, the child runs on a copy of ours, as after fork.
    // s390's clone takes the stack first and the flags second.
#if defined(__s390__)
    return static_cast<pid_t>(syscall(SYS_clone, nullptr, flags, nullptr, nullptr, nullptr));
#else
    // Returns twice, like fork. Without the privilege to make a PID namespace it returns -1 with
    // errno set.
    return static_cast<pid_t>(syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr));
#endif
}

}  // namespace

// Keeps the newline, as readLine does, so the two can be compared directly: step 3 gives
// "Allocating 300Mb memory" and a newline.
std::string progressLine(std::int64_t step)
{
    return "Allocating " + std::to_string(step * 100) + "Mb memory\n";
}

std::string inSeconds(Clock::duration duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.4f s", std::chrono::duration<double>(duration).count());
    return text;
}

// The line is written whatever the outcome; failure is set only if the verdict is bad.
AtOnceVerdict judgeAtOnce(Clock::duration sentIntoPause, Clock::duration endedAfterSent, const std::string& what)
{
    constexpr auto atOnce = std::chrono::seconds(20);
    AtOnceVerdict verdict;
    verdict.line = "[ AT ONCE  ] " + what + ": sent " + inSeconds(sentIntoPause) + " into the 60 s pause, ended " +
                   inSeconds(endedAfterSent) + " after it (bound " + inSeconds(atOnce) + ")";
    // The limit is 60 - 2 × 20 = 20 s. A signal sent by then leaves at least 40 s of pause, so an
    // end within the 20 s bound cannot be the pause running out by itself. A signal sent at 25 s
    // is not judged, however fast the end came.
    if (sentIntoPause > releasePause - 2 * atOnce)
        verdict.failure = what + ": the signal came too late in the pause to judge";
    else if (endedAfterSent > atOnce)
        verdict.failure = what + ": it did not end at once";
    return verdict;
}

// The layout of the signal masks in /proc: signal 1 is the lowest bit, and SIGTERM, 15, is 1 <<
// 14. The signal must lie between 1 and 64.
std::uint64_t signalBit(int signal)
{
    return std::uint64_t{1} << (signal - 1);
}

Child::Child(const Launch& launch)
{
    const auto error = makePipe();
    // -1 marks an end that does not exist, which the code after the fork checks before it closes
    // anything.
    std::array<int, 2> output{-1, -1};
    if (!launch.standardOutput && !launch.closeStandardOutput)
        output = makePipe();
    // The caller brought its own output, so the read end is only borrowed: closeOutput forgets it
    // without closing it.
    if (launch.standardOutput) {
        output[0] = launch.outputReadEnd;
        ownsOutput_ = false;
    }
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0)
        throwSystemError("open /dev/null");

    // The order is launcher, program, arguments. With a launcher, that is what execv runs, and the
    // program becomes its first argument.
    std::vector<std::string> words{launch.program};
    if (!launch.launcher.empty())
        words.insert(words.begin(), launch.launcher);
    words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
    // These pointers lead into words, which must not change from here on. All strings are built
    // before the fork, as allocating memory between fork and exec may hang if another thread held
    // the allocator's lock.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    const std::string cgroupProcs = launch.cgroup.empty() ? "" : launch.cgroup + "/cgroup.procs";

    // Taken before the fork, so it cannot be later than the child's true start.
    started_ = Clock::now();
    // At its start the child has run for no time at all, which gives watchPause a first point to
    // reckon from.
    lastSettled_ = Settled{started_, std::chrono::nanoseconds(0)};
    pid_ = forkChild(launch.newPidNamespace);
    if (pid_ < 0)
        throwSystemError("fork");
    if (pid_ == 0) {
        // dup2 leaves the copies open across exec, while the originals close by themselves.
        dup2(input, STDIN_FILENO);
        if (launch.closeStandardOutput)
            close(STDOUT_FILENO);
        else
            dup2(launch.standardOutput ? *launch.standardOutput : output[1], STDOUT_FILENO);
        dup2(error[1], STDERR_FILENO);
        const rlimit addressSpace{launch.addressSpaceLimit, launch.addressSpaceLimit};
        setrlimit(RLIMIT_AS, &addressSpace);
        // The signal settings come after the descriptors and just before the steps that may fail;
        // exec keeps the ignored signals and the mask.
        setSignals(launch.ignoredSignals, launch.blockedSignals);
        // Must come before chroot, as the cgroup's path is meant for the old root. Each failure
        // has its own exit status: 125 here, 126 for the root directory, 127 for exec.
        if (!cgroupProcs.empty() && !joinCgroup(cgroupProcs))
            _exit(125);
        // chroot does not move the working directory, so without chdir the child would still stand
        // outside its new root.
        if (!launch.rootDirectory.empty() && (chroot(launch.rootDirectory.c_str()) != 0 || chdir("/") != 0))
            _exit(126);
        // The path is looked up inside the new root, if one was set. execv returns only if it
        // fails.
        execv(argv[0], argv.data());
        _exit(127);
    }

    close(input);
    // While the parent held a write end open, reading would never come to an end, even after the
    // child had exited.
    close(error[1]);
    error_ = error[0];
    if (ownsOutput_ && output[1] >= 0)
        close(output[1]);
    output_ = output[0];
}

Child::~Child()
{
    // A reaped child's PID may belong to another process by now, so it must not be signalled.
    // SIGKILL cannot be ignored or blocked, so the wait after it ends.
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    closeOutput();
    closeIfOpen(error_);
}

void Child::closeOutput()
{
    // If the pipe is the child's own, closing it takes away its reader, and the child's next write
    // to it fails.
    if (ownsOutput_)
        closeIfOpen(output_);
    output_ = -1;
}

std::optional<Line> Child::readLine(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::array<char, 4096> buffer{};
    for (;;) {
        // Looks at what is already buffered before reading: one read may bring several lines,
        // which are then handed out one per call without touching the pipe.
        if (const auto end = pendingOutput_.find('\n'); end != std::string::npos) {
            // The time is when the line was found here, so a line left in the buffer gets the time
            // of the call that takes it out.
            Line line{pendingOutput_.substr(0, end + 1), Clock::now()};
            pendingOutput_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast rounds towards zero, so even a timeout of zero gets one poll of a millisecond.
        if (output_ < 0 || left.count() < 0)
            return std::nullopt;
        pollfd input{output_, POLLIN, 0};
        if (poll(&input, 1, static_cast<int>(left.count()) + 1) <= 0)
            continue;
        const ssize_t got = read(output_, buffer.data(), buffer.size());
        // A read error counts as the end. A last line without a newline stays in the buffer, where
        // readRestOfOutput finds it.
        if (got <= 0) {
            outputEnded_ = true;
            return std::nullopt;
        }
        pendingOutput_.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

std::string Child::readRestOfOutput(Clock::duration timeout)
{
    std::string rest = std::move(pendingOutput_);
    // A moved-from string may hold anything, and leftovers would be returned a second time.
    pendingOutput_.clear();
    return rest + readUntilEnd(output_, timeout);
}

std::string Child::readStandardError(Clock::duration timeout)
{
    return readUntilEnd(error_, timeout);
}

// Picks the wanted lines by key, so their order does not matter. A line that is absent leaves its
// field at its default, as with the memory lines of a zombie.
ProcessStatus Child::status() const
{
    std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
    ProcessStatus status;
    // The kernel gives these in units of 1024 bytes: a value of 104 becomes 106,496 bytes.
    const auto readKibibytes = [](std::istream& value) {
        std::int64_t kibibytes = 0;
        value >> kibibytes;
        return kibibytes * 1024;
    };
    for (std::string line; std::getline(file, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        std::istringstream value(line.substr(colon + 1));
        if (key == "State")
            value >> status.state;
        else if (key == "RssAnon")
            status.rssAnonBytes = readKibibytes(value);
        else if (key == "VmRSS")
            status.vmRssBytes = readKibibytes(value);
        else if (key == "VmSize")
            status.vmSizeBytes = readKibibytes(value);
        else if (key == "VmSwap")
            status.vmSwapBytes = readKibibytes(value);
        else if (key == "SigBlk")
            value >> std::hex >> status.blockedSignals;
        else if (key == "SigIgn")
            value >> std::hex >> status.ignoredSignals;
        else if (key == "SigCgt")
            value >> std::hex >> status.caughtSignals;
        else if (key == "voluntary_ctxt_switches")
            value >> status.voluntarySwitches;
        else if (key == "nonvoluntary_ctxt_switches")
            value >> status.involuntarySwitches;
    }
    return status;
}

// Returns the last size seen, whether or not it is enough, so the caller must compare it. Even a
// timeout of zero gives one reading.
std::int64_t Child::waitForRssAnon(std::int64_t bytes, Clock::duration timeout) const
{
    const auto deadline = Clock::now() + timeout;
    std::int64_t seen = status().rssAnonBytes;
    while (seen < bytes && Clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        seen = status().rssAnonBytes;
    }
    return seen;
}

std::int64_t Child::cpuTicks() const
{
    std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may itself hold spaces: the
    // 12th and 13th of them are user and system time in clock ticks.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Skips the eleven fields from the state on, so that the next two read are the user and system
    // time.
    for (int skipped = 0; skipped < 11; ++skipped)
        fields >> field;
    std::int64_t userTicks = 0;
    std::int64_t systemTicks = 0;
    fields >> userTicks >> systemTicks;
    return userTicks + systemTicks;
}

Clock::duration Child::cpuTime() const
{
    // With 100 ticks in a second, 250 ticks are 2.5 s; nothing finer than one tick can show.
    const auto seconds = static_cast<double>(cpuTicks()) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::chrono::nanoseconds Child::scheduledTime() const
{
    clockid_t clock{};
    timespec used{};
    // clock_getcpuclockid returns its error instead of setting errno. A result of -1 ns means that
    // the clock could not be read.
    if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &used) != 0)
        return std::chrono::nanoseconds(-1);
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

std::chrono::nanoseconds Child::runTimeWhileAsleep() const
{
    std::ifstream file("/proc/" + std::to_string(pid_) + "/schedstat");
    // Stays at -1 if the file cannot be opened, which no real run time can be.
    std::int64_t nanoseconds = -1;
    file >> nanoseconds;
    return std::chrono::nanoseconds(nanoseconds);
}

std::optional<Clock::time_point> Child::waitUntilAsleep(std::int64_t filledRssAnon, Clock::duration timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Taken before the status is read, so the moment returned does not come after the sleep
        // that was seen.
        const auto look = Clock::now();
        const ProcessStatus now = status();
        // The size matters as much as the state: a process may also sleep before its block is
        // filled, for instance while its output is full.
        if (now.state == 'S' && now.rssAnonBytes >= filledRssAnon)
            return look;
        // A zombie or a process without a status will not sleep again, so waiting on is pointless.
        // The check follows the look, so there is at least one.
        if (look > deadline || now.state == 'Z' || now.state == '?')
            return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

namespace {

// The text of a small file of /proc, read in one call, as a look must be
// quick to be frequent; empty if it cannot be read.
std::string readProcFile(const std::string& path)
{
    std::array<char, 512> buffer{};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // Takes at most 511 bytes, enough for the fields that are read from the front of these files.
    const ssize_t got = read(fd, buffer.data(), buffer.size() - 1);
    close(fd);
    return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string();
}

// /proc/PID/schedstat: run time, time waited to run, and the times it was
// given a processor, which changes whenever it runs.
struct Scheduled {
    // -1 remains if the file could not be read, and glance then takes the process as not at rest.
    std::int64_t ran = -1;
    std::int64_t waited = -1;
    std::int64_t slices = -1;
};

Scheduled readScheduled(const std::string& procFolder)
{
    Scheduled scheduled;
    std::istringstream(readProcFile(procFolder + "schedstat")) >> scheduled.ran >> scheduled.waited >> scheduled.slices;
    return scheduled;
}

}  // namespace

Child::Glance Child::glance() const
{
    const std::string folder = "/proc/" + std::to_string(pid_) + "/";
    Glance seen;
    // The scheduler's numbers are read before and after the state and the memory. If they are
    // equal, the process did not run in between, and all of it belongs to one and the same sleep.
    const Scheduled before = readScheduled(folder);
    // The state follows the command name, which may itself hold spaces.
    const std::string stat = readProcFile(folder + "stat");
    const auto nameEnd = stat.rfind(')');
    seen.state = nameEnd != std::string::npos && nameEnd + 2 < stat.size() ? stat[nameEnd + 2] : '?';
    // statm counts pages: resident, and of those the ones that files or shared memory back.
    std::int64_t size = 0;
    std::int64_t resident = 0;
    std::int64_t shared = 0;
    std::istringstream(readProcFile(folder + "statm")) >> size >> resident >> shared;
    // With 4 KiB pages, 25,610 resident pages of which 10 are shared give 25,600 × 4096 =
    // 104,857,600 bytes, one block.
    seen.anonBytes = (resident - shared) * sysconf(_SC_PAGESIZE);
    const Scheduled after = readScheduled(folder);
    // A stopped or traced process rests too, so a pause can still be followed while the child is
    // stopped.
    const bool resting = seen.state == 'S' || seen.state == 'T' || seen.state == 't';
    // Only then is ran set; an empty ran tells watchPause that the process was running or may have
    // been.
    if (resting && before.slices >= 0 && before.slices == after.slices && before.ran == after.ran)
        seen.ran = std::chrono::nanoseconds(after.ran);
    return seen;
}

PauseSeen Child::watchPause(std::int64_t filledRssAnon, Clock::duration timeout,
    const std::function<void(Clock::time_point firstAsleep)>& duringPause)
{
    // Once RssAnon is half a block past the filled blocks, the next block is being filled.
    const std::int64_t nextBlockBegun = filledRssAnon + blockBytes / 2;
    PauseSeen seen;
    const auto deadline = Clock::now() + timeout;
    // The earliest start the pause could have; later looks and the run time can only move it
    // forward.
    seen.lastBusy = lastSettled_.at;
    std::optional<Settled> lastSettledAsleep;
    auto previousLook = Clock::now();
    for (;;) {
        const auto look = Clock::now();
        // The longest time without a look limits how much can have gone unseen, so a caller can
        // tell a late process from a late watcher.
        if (look - previousLook > seen.longestGap) {
            seen.longestGap = look - previousLook;
            seen.longestGapEnded = look;
        }
        previousLook = look;
        const Glance now = glance();
        const auto& ran = now.ran;
        // What was read lies between the look and this moment: a start or an
        // end seen is given the moment that cannot come before it.
        const auto read = Clock::now();
        // The process has exited or can no longer be read, which also ends the pause.
        if (now.state == 'Z' || now.state == '?' || now.state == 'X') {
            seen.ended = true;
            seen.over = read;
            break;
        }
        // With three blocks filled this holds from 314,572,800 up to but not including 367,001,600
        // bytes, so a few extra pages do no harm while a fourth block under way does not pass.
        const bool filled = now.anonBytes >= filledRssAnon && now.anonBytes < nextBlockBegun;
        if (ran && filled) {
            // Asleep with its blocks: in the pause. It began no earlier than
            // the last moment seen settled before it and all the time the
            // process has run since, by the scheduler's count. The time it
            // waited to run is left out: since Linux 6.12 the scheduler may
            // count part of a sleep as waiting, when it keeps a task that
            // went to sleep on its queue for a while.
            if (!seen.firstAsleep) {
                seen.firstAsleep = read;
                // If the process was last settled at 5.000 s having run 200 ms, and has run 230 ms
                // now, it cannot have gone to sleep before 5.030 s. The later of this and the last
                // busy look is kept.
                seen.lastBusy = std::max(seen.lastBusy, lastSettled_.at + (*ran - lastSettled_.ran));
            }
            // Uses the moment before the read, so the process was still asleep at or after it.
            seen.lastAsleep = look;
            lastSettledAsleep = Settled{look, *ran};
        } else if (!seen.firstAsleep) {
            seen.lastBusy = look;
            // At rest, but not yet with its blocks: a better point to reckon from than the one
            // before.
            if (ran)
                lastSettled_ = Settled{look, *ran};
            if (now.anonBytes < filledRssAnon)
                seen.fillUnderway = look;
        } else if (now.anonBytes >= nextBlockBegun) {
            seen.over = read;
            break;
        }
        // Without a readable output only memory and state can show the pause's end. Otherwise
        // readLine does two jobs: it waits the millisecond between looks and catches the next
        // line.
        if (output_ < 0) {
            std::this_thread::sleep_for(1ms);
        } else if (auto line = readLine(1ms)) {
            seen.over = line->arrived;
            seen.next = std::move(line);
            break;
        }
        if (outputEnded()) {
            seen.over = Clock::now();
            break;
        }
        // Called on every pass from the first sleep on, so it must be quick: the time it takes
        // lengthens the gap between looks.
        if (seen.firstAsleep && duringPause)
            duringPause(*seen.firstAsleep);
        if (look > deadline)
            break;
    }
    // Carried over to the next call, which reckons the start of its pause from the last sleep seen
    // in this one.
    if (lastSettledAsleep)
        lastSettled_ = *lastSettledAsleep;
    return seen;
}

// The PID remains the child's until waitForExit has reaped it, even after it has died, so send
// signals before that.
void Child::sendSignal(int signal) const
{
    if (kill(pid_, signal) != 0)
        throwSystemError("kill");
}

std::optional<int> Child::waitForExit(Clock::duration timeout)
{
    // The status can be collected only once; a second call returns nothing.
    if (reaped_)
        return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = Clock::now();
            reaped_ = true;
            return status;
        }
        // An interrupted wait is simply tried again; any other error means that the child cannot
        // be waited for.
        if (done < 0 && errno != EINTR)
            throwSystemError("waitpid");
        // The child is killed and reaped, so none is left behind. The result is empty even so, as
        // its end was not its own doing.
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exited_ = Clock::now();
            reaped_ = true;
            return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
    }
}

std::string describeWaitStatus(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    // WTERMSIG has a meaning only after this test. The name comes without its prefix, so SIGKILL
    // reads "killed by signal KILL".
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + sigabbrev_np(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

std::array<int, 2> makeNonBlockingPipe()
{
    const auto ends = makePipe();
    // Only the write end is changed; reads from the other end still block.
    if (fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0)
        throwSystemError("fcntl");
    return ends;
}

// Writes until the pipe takes no more, and returns how much went in. The descriptor must be
// non-blocking, or the last write would wait for a reader. A pipe of 65,536 bytes takes sixteen of
// these writes.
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

// Finds out by trying, as the answer depends on privileges and on the kernel's settings.
bool canMakePidNamespace()
{
    const pid_t probe = forkChild(true);
    if (probe < 0)
        return false;
    // _exit skips the exit handlers and the output buffers copied from the parent, which would
    // otherwise be run and written twice.
    if (probe == 0)
        _exit(0);
    int status = 0;
    // Reaps the probe, so it does not stay behind as a zombie.
    waitpid(probe, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace memramp_harness
