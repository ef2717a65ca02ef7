// Measures memramp: what it holds beyond what it announces, how fast it fills, what it costs while it waits, how exact its pace is.
#include "child_process.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/utsname.h>
#include <unistd.h>

namespace {

using namespace memramp_harness;
using Milliseconds = std::chrono::duration<double, std::milli>;
using Microseconds = std::chrono::duration<double, std::micro>;
using Seconds = std::chrono::duration<double>;

// While nothing arrives, one sample is kept about every 20 ms: nextLine uses this as its read
// timeout and sampleUntil as its sleep.
constexpr auto sampleInterval = 20ms;
// This limits only how many samples filledTo keeps. It looks at the process as fast as it can,
// without sleeping.
constexpr auto fillSampleInterval = 1ms;
// How long before a pause's end the benchmark takes its last look at the sleeping process.
constexpr auto lastLookBeforeEnd = 5ms;
// A bound on every wait beyond the pause itself, so that a fault ends the benchmark.
constexpr auto patience = 30s;
// The report divides by this to give page counts, so those counts hold for a kernel with 4 KiB
// pages.
constexpr std::int64_t pageBytes = 4096;
// The bare fill sleeps for this share of a pause before it fills, and is done
// well before the pause ends.
constexpr int bareFillSleepShare = 3;

// Being noreturn, it can stand as the last statement of functions that must return a value, such
// as nextLine and filledTo.
[[noreturn]] void fail(const std::string& what)
{
    std::cerr << "memramp_bench: " << what << "\n";
    std::exit(1);
}

// Sizes are kept in bytes and converted only when they are written out, so that subtracting blocks
// from them is exact.
struct Sample {
    Clock::time_point at;
    std::int64_t vmRssBytes;
    std::int64_t rssAnonBytes;
};

// What the kernel counts of the process's work at one moment.
struct Counters {
    // These are running totals since the process began, so one reading means little; a cost is the
    // difference between two of them.
    std::int64_t ticks = 0;
    // Much finer than ticks: a pause that costs a few microseconds shows here while the tick count
    // stays the same.
    std::chrono::nanoseconds scheduled{};
    std::int64_t voluntarySwitches = 0;
    std::int64_t involuntarySwitches = 0;
};

Counters readCounters(const Child& child)
{
    // One read of the status gives both switch counts, so they belong to the same moment; the
    // ticks and the scheduled time are read just after it.
    const ProcessStatus status = child.status();
    return {child.cpuTicks(), child.scheduledTime(), status.voluntarySwitches, status.involuntarySwitches};
}

// Both times count from what the benchmark itself sees, as for memramp, so the two programs can be
// compared directly.
struct BareFill {
    Clock::duration fill;
    Clock::duration start;  // from fork to its line, its sleep included
};

// The moments follow each other in the order line, filled, asleep, held, before waking, pause end.
// runSchedule writes the end of a step only when the next line arrives, so a step is complete one
// iteration late, and the last one after the loop.
struct Step {
    Clock::time_point lineArrived;
    Clock::time_point filled;
    Clock::time_point pauseEnded;
    // Read just after the line arrived, when the fill is already under way; the next step's
    // reading serves as this step's end.
    Counters atLine;
    // From the moment the process is asleep to shortly before its pause ends:
    // what it costs while it waits.
    Counters asleep;
    Counters beforeWaking;
    // At the next line, or as the process leaves its last pause.
    Counters atStepEnd;
    Sample held;  // taken shortly before the pause ends
    BareFill bare;  // measured while the program sleeps in the step's pause
};

// Keeps every sample taken through it in one list, in order of time, which becomes the timeline.
// It borrows the child, which must outlive it. Each process gets its own Watch, so the bare fill's
// samples stay out of memramp's timeline.
class Watch {
public:
    explicit Watch(Child& child)
        : child_(child)
    {
    }

    Sample sample()
    {
        // The moment is taken after the read, so a sample is never stamped earlier than the memory
        // it shows.
        const ProcessStatus status = child_.status();
        samples_.push_back({Clock::now(), status.vmRssBytes, status.rssAnonBytes});
        return samples_.back();
    }

    // Samples the process while waiting for its next line; nothing if its output ends.
    std::optional<Line> nextLine(Clock::duration timeout)
    {
        // The wait is cut into slices of sampleInterval. Each slice that brings no line adds one
        // sample, so memory is recorded through the whole wait.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (auto line = child_.readLine(sampleInterval))
                return line;
            // readLine returns nothing both on a timeout and at the end of output. Without this
            // check an ended program would be sampled until the deadline and reported as late.
            if (child_.outputEnded())
                return std::nullopt;
            sample();
        }
        // A timeout is fatal here, so an empty result tells the caller one thing only: the output
        // ended.
        fail("no line from the program in time");
    }

    // Watches RssAnon closely until it reaches the given size, and returns when it did.
    Clock::time_point filledTo(std::int64_t bytes)
    {
        // The size is the total for the process, not for one block: the caller passes the sum of
        // all blocks announced so far.
        const auto deadline = Clock::now() + patience;
        // The clock's epoch lies far enough back that the first look is kept as a sample.
        auto lastSample = Clock::time_point{};
        while (Clock::now() < deadline) {
            const ProcessStatus status = child_.status();
            const auto now = Clock::now();
            // The look that reaches the size is kept even if the last sample is less than 1 ms
            // old, so the timeline holds the moment the fill ended.
            if (status.rssAnonBytes >= bytes || now - lastSample >= fillSampleInterval) {
                samples_.push_back({now, status.vmRssBytes, status.rssAnonBytes});
                lastSample = now;
            }
            // The moment returned is late by at most about one read of the status, as nothing
            // sleeps between looks.
            if (status.rssAnonBytes >= bytes)
                return now;
        }
        fail("the block did not become resident in time");
    }

    // Watches the process closely until it sleeps.
    void asleep()
    {
        // A filled block does not mean a sleeping process: it still has to get from its last write
        // to its pause. Counters read before that would charge the end of the fill to the pause.
        const auto deadline = Clock::now() + patience;
        while (child_.status().state != 'S')
            if (Clock::now() >= deadline)
                fail("the program did not go to sleep in time");
    }

    // Samples the process until the given moment, and returns the last sample.
    Sample sampleUntil(Clock::time_point end)
    {
        // Taken before the loop, so there is a sample to return even if the end has already
        // passed.
        Sample last = sample();
        while (Clock::now() < end) {
            // The cap makes the last sleep end at the given moment: with 7 ms left it sleeps 7 ms
            // and not 20, so the last sample does not slip past the pause's end.
            std::this_thread::sleep_until(std::min(Clock::now() + sampleInterval, end));
            last = sample();
        }
        return last;
    }

    // Watches the process closely until it leaves its sleep, and returns when it did.
    Clock::time_point woken()
    {
        // It looks without sleeping in between, as the delay of a look adds to the measured length
        // of the last pause. Any state but S counts as awake, an exited process included.
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline)
            if (child_.status().state != 'S')
                return Clock::now();
        fail("the program did not wake from its last pause in time");
    }

    const std::vector<Sample>& samples() const { return samples_; }

private:
    Child& child_;
    std::vector<Sample> samples_;
};

// Resident memory while the first line waits on a full pipe, before any block.
Sample measureBase(const std::string& program)
{
    // The write end must not block, or fillPipe would never return. The child's standard output is
    // the same open pipe end, so it is non-blocking there too.
    const auto pipeEnds = makeNonBlockingPipe();
    fillPipe(pipeEnds[1]);
    Launch launch;
    launch.program = program;
    launch.standardOutput = pipeEnds[1];
    // Handing over both ends leaves them in this function's ownership: Child closes neither, so
    // both are closed here.
    launch.outputReadEnd = pipeEnds[0];
    Child child(launch);
    close(pipeEnds[1]);
    // Nothing tells when the child has reached its wait, so it gets a fixed time to start and
    // settle.
    std::this_thread::sleep_for(300ms);
    const ProcessStatus status = child.status();
    // Closed only after the status is read, as a pipe without a reader would make the child's
    // write fail instead of wait. The child itself is killed when it goes out of scope.
    close(pipeEnds[0]);
    return {Clock::now(), status.vmRssBytes, status.rssAnonBytes};
}

// The same fill, timed the same way, done by a bare malloc and memset in a
// fresh process, after it has slept for the given time.
BareFill measureBareFill(Clock::duration sleep)
{
    Launch launch;
    launch.program = BARE_FILL_PROGRAM;
    // The sleep is passed in whole milliseconds; a sleep of zero lets the program announce its
    // fill at once.
    launch.arguments = {std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(sleep).count())};
    // The bare fill never exits by itself; the destructor kills it on return, which also gives its
    // 100 MiB back before memramp's next step.
    Child child(launch);
    Watch watch(child);
    const auto line = watch.nextLine(sleep + patience);
    if (!line)
        fail("the bare fill ended early");
    // The fill is timed from the line's arrival to RssAnon reaching one block, the same two marks
    // that runSchedule uses for memramp.
    return {watch.filledTo(blockBytes) - line->arrived, line->arrived - child.started()};
}

// Takes the child through all its steps on one thread. Within a pause the order matters: first the
// fill's end, then sleep, the bare fill, the held memory and the last counters, all before the
// next line is due.
std::vector<Step> runSchedule(Child& child, Watch& watch, Clock::duration pause)
{
    std::vector<Step> steps(stepCount);
    for (std::int64_t index = 0; index < stepCount; ++index) {
        Step& step = steps[static_cast<std::size_t>(index)];
        const auto line = watch.nextLine(pause + patience);
        // The line must match in full, its newline included; an ended output fails here too.
        if (!line || line->text != progressLine(index + 1))
            fail("the program's line for step " + std::to_string(index + 1) + " is missing or wrong");
        step.lineArrived = line->arrived;
        step.atLine = readCounters(child);
        // One arrival serves twice: it starts this step and ends the pause before it, so no time
        // or context switch falls between two steps.
        if (index > 0) {
            Step& previous = steps[static_cast<std::size_t>(index - 1)];
            previous.pauseEnded = step.lineArrived;
            previous.atStepEnd = step.atLine;
        }
        // The target grows with each step: the third, at index 2, waits for 3 × 104,857,600 =
        // 314,572,800 bytes.
        step.filled = watch.filledTo((index + 1) * blockBytes);
        watch.asleep();
        step.asleep = readCounters(child);
        // This call returns only once the bare fill is done, so it must fit into the pause. Of a
        // 60 s pause it sleeps 20 s, which leaves 40 s for its start and fill.
        step.bare = measureBareFill(pause / bareFillSleepShare);
        // The end is reckoned from the moment the block was filled and not from now, so the time
        // the bare fill took does not move it. For a 60 s pause the last sample falls 59.995 s
        // after the fill.
        step.held = watch.sampleUntil(step.filled + pause - lastLookBeforeEnd);
        step.beforeWaking = readCounters(child);
    }

    // The last pause ends with the program's exit: its end is the moment the
    // process leaves its sleep, before the kernel takes the memory back.
    Step& last = steps.back();
    last.pauseEnded = watch.woken();
    last.atStepEnd = readCounters(child);
    // No line is expected here: the call waits for the output to end, and keeps sampling while it
    // does.
    if (watch.nextLine(patience))
        fail("the program wrote more than ten lines");
    const auto status = child.waitForExit(patience);
    // An empty status means the program was still running after the wait and had to be killed.
    if (!status || describeWaitStatus(*status) != "exited with status 0")
        fail("the program did not exit with status 0");
    return steps;
}

// Takes its own copy, as sorting would lose the order of the steps. There must be at least one
// value. Of ten sorted values it averages those at index 4 and 5.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Finds the first line that begins with the key and returns what follows its colon, without
// leading blanks. A file that cannot be opened gives the same result as a key that is not found.
std::string firstLineOf(const std::string& path, const std::string& key)
{
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        if (line.rfind(key, 0) == 0)
            return line.substr(line.find_first_not_of(" \t", line.find(':') + 1));
    return "unknown";
}

std::string describeMachine()
{
    utsname system{};
    uname(&system);
    std::ostringstream text;
    text << firstLineOf("/proc/cpuinfo", "model name") << ", " << std::thread::hardware_concurrency()
         << " cores, " << firstLineOf("/proc/meminfo", "MemTotal") << " memory, Linux " << system.release;
    return text.str();
}

std::string todayUtc()
{
    const std::time_t now = std::time(nullptr);
    // The format gives twenty characters, which fit with their terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    return text;
}

// Collects everything measured before any of it is turned into text, so that the table and the
// data files come from the same numbers.
struct Report {
    std::string build;
    // The length the program was built with, against which the measured pauses are compared.
    Clock::duration pause;
    Sample base;
    Clock::duration start;
    // Measured with no sleep, so that it holds only the start of a bare process.
    Clock::duration bareStart;
    std::vector<Step> steps;
};

// One row of the results, already in the units that are printed. figuresOf fills it by position,
// so a field added or moved here must be moved there as well.
struct StepFigures {
    double lineSeconds;
    double fillMilliseconds;
    double bareFillMilliseconds;
    double fillRatio;
    std::int64_t rssAnonBeyondKib;
    std::int64_t vmRssBeyondKib;
    std::int64_t pauseTicks;
    double pauseCpuMicroseconds;
    std::int64_t wakeUps;
    std::int64_t preemptions;
    double pauseOverSetMicroseconds;
};

std::vector<StepFigures> figuresOf(const Report& report, Clock::time_point origin)
{
    std::vector<StepFigures> figures;
    for (std::size_t index = 0; index < report.steps.size(); ++index) {
        const Step& step = report.steps[index];
        // What the program should hold after this step: all blocks so far, not just the newest.
        const std::int64_t blocks = (static_cast<std::int64_t>(index) + 1) * blockBytes;
        const double fill = Milliseconds(step.filled - step.lineArrived).count();
        const double bareFill = Milliseconds(step.bare.fill).count();
        // A fill of 30 ms against a bare 25 ms gives a ratio of 1.2. Holding 104,865,792 bytes
        // after the first step is 8 KiB beyond its block. With a set pause of 60 s, a block filled
        // at 10 s and a next line at 70.0002 s give 200 µs over. Pause CPU runs from asleep to
        // beforeWaking, but the switches run from line to line.
        figures.push_back({Seconds(step.lineArrived - origin).count(), fill, bareFill, fill / bareFill,
            (step.held.rssAnonBytes - blocks) / 1024, (step.held.vmRssBytes - blocks) / 1024,
            step.beforeWaking.ticks - step.asleep.ticks,
            Microseconds(step.beforeWaking.scheduled - step.asleep.scheduled).count(),
            step.atStepEnd.voluntarySwitches - step.atLine.voluntarySwitches,
            step.atStepEnd.involuntarySwitches - step.atLine.involuntarySwitches,
            Microseconds(step.pauseEnded - step.filled - report.pause).count()});
    }
    return figures;
}

void writeCsv(const std::filesystem::path& path, const std::vector<StepFigures>& figures)
{
    std::ofstream csv(path);
    csv << "step,announced_mib,line_s,fill_ms,bare_fill_ms,fill_ratio,rssanon_beyond_kib,vmrss_beyond_kib,"
           "pause_cpu_ticks,pause_cpu_us,step_wake_ups,step_preemptions,pause_over_set_us\n";
    // Fixed notation and each precision stay in force until changed, so every setprecision below
    // also covers the numbers after it. Integers are not affected.
    csv << std::fixed;
    for (std::size_t index = 0; index < figures.size(); ++index) {
        const StepFigures& step = figures[index];
        csv << index + 1 << ',' << (index + 1) * 100 << ',' << std::setprecision(6) << step.lineSeconds << ','
            << std::setprecision(3) << step.fillMilliseconds << ',' << step.bareFillMilliseconds << ','
            << step.fillRatio << ',' << step.rssAnonBeyondKib << ',' << step.vmRssBeyondKib << ','
            << step.pauseTicks << ',' << std::setprecision(1) << step.pauseCpuMicroseconds << ','
            << step.wakeUps << ',' << step.preemptions << ','
            << step.pauseOverSetMicroseconds << '\n';
    }
}

std::string markdown(const Report& report, const std::vector<StepFigures>& figures)
{
    std::vector<double> ratios;
    std::vector<double> overshoots;
    // The maxima start at zero, so if every step held less than its blocks the summary shows 0,
    // while the step table shows the negative numbers.
    std::int64_t mostAnonBeyond = 0;
    std::int64_t mostRssBeyond = 0;
    std::int64_t pauseTicks = 0;
    double mostPauseCpu = 0;
    std::int64_t mostWakeUps = 0;
    std::int64_t mostPreemptions = 0;
    for (const StepFigures& step : figures) {
        ratios.push_back(step.fillRatio);
        overshoots.push_back(step.pauseOverSetMicroseconds);
        mostAnonBeyond = std::max(mostAnonBeyond, step.rssAnonBeyondKib);
        mostRssBeyond = std::max(mostRssBeyond, step.vmRssBeyondKib);
        // Ticks are added up over all pauses, as one pause may be too short of work to show a
        // single tick; the other figures keep their worst step.
        pauseTicks += step.pauseTicks;
        mostPauseCpu = std::max(mostPauseCpu, step.pauseCpuMicroseconds);
        mostWakeUps = std::max(mostWakeUps, step.wakeUps);
        mostPreemptions = std::max(mostPreemptions, step.preemptions);
    }
    // Whole pages, rounded down: 36 KiB are 9 pages.
    const auto pages = [](std::int64_t kib) { return std::to_string(kib * 1024 / pageBytes); };

    std::ostringstream text;
    text << std::fixed << std::setprecision(1);
    text << "# memramp benchmark\n\n"
         << "- Date: " << todayUtc() << "\n"
         << "- Machine: " << describeMachine() << "\n"
         << "- Build: " << report.build << ", pause " << Seconds(report.pause).count() << " s\n\n";
    // The medians and largest values need at least one step. The precision changes along the way,
    // so a row moved elsewhere may print with other decimals.
    text << "| Figure | Measured | Limit |\n|---|---|---|\n"
         << "| Base memory, before any block: RssAnon / VmRSS | " << report.base.rssAnonBytes / 1024 << " KiB ("
         << report.base.rssAnonBytes / pageBytes << " pages) / " << report.base.vmRssBytes / 1024 << " KiB ("
         << report.base.vmRssBytes / pageBytes << " pages) | a few pages |\n"
         << "| Most held beyond k × 100 MiB: RssAnon / VmRSS | " << mostAnonBeyond << " KiB (" << pages(mostAnonBeyond)
         << " pages) / " << mostRssBeyond << " KiB (" << pages(mostRssBeyond) << " pages) | a few pages |\n"
         << std::setprecision(2) << "| Fill time over a bare malloc and memset: median / largest ratio | "
         << median(ratios) << " / " << *std::max_element(ratios.begin(), ratios.end()) << " | 1.0 |\n"
         << std::setprecision(1) << "| CPU in all ten pauses / most in one pause | " << pauseTicks << " ticks / "
         << mostPauseCpu << " µs | 0 ticks |\n"
         << "| Wake-ups (voluntary context switches) in one step, most; preemptions | " << mostWakeUps << "; "
         << mostPreemptions << " | 1 wake-up |\n"
         << "| Pause length over its set length: median / largest | " << median(overshoots) << " µs / "
         << *std::max_element(overshoots.begin(), overshoots.end()) << " µs | 0 |\n"
         << std::setprecision(2) << "| Start, from fork to the first line (a bare static program: "
         << Milliseconds(report.bareStart).count() << " ms) | " << Milliseconds(report.start).count()
         << " ms | |\n\n";
    text << "| Step | Line at (s) | Fill (ms) | Bare fill (ms) | Ratio | RssAnon beyond (KiB) | VmRSS beyond (KiB) "
            "| Pause CPU (ticks) | Pause CPU (µs) | Wake-ups | Preemptions | Pause over set (µs) |\n"
         << "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (std::size_t index = 0; index < figures.size(); ++index) {
        const StepFigures& step = figures[index];
        text << "| " << index + 1 << " | " << std::setprecision(3) << step.lineSeconds << " | "
             << std::setprecision(1) << step.fillMilliseconds << " | " << step.bareFillMilliseconds << " | "
             << std::setprecision(2) << step.fillRatio << " | " << step.rssAnonBeyondKib << " | "
             << step.vmRssBeyondKib << " | " << step.pauseTicks << " | " << std::setprecision(1)
             << step.pauseCpuMicroseconds << " | " << step.wakeUps << " | " << step.preemptions << " | " << step.pauseOverSetMicroseconds << " |\n";
    }
    text << "\nA fill runs from a step's line to its block being resident (RssAnon). The bare fill is timed the "
            "same way, in a fresh process started while the program sleeps in that step's pause, which itself "
            "sleeps for a third of a pause before it fills, as an idle processor fills more slowly at first. A pause runs from there to the next line; the last one to the moment the process leaves "
            "its sleep, before its exit. Held memory is sampled just before each pause ends. Pause CPU is what "
            "the kernel accounted to the process from the moment it sleeps to just before the pause ends. Wake-ups and preemptions count its voluntary and "
            "involuntary context switches from one line to the next, fill included.\n";
    return text.str();
}

void writeTimeline(const std::filesystem::path& folder, const Report& report, const std::vector<Sample>& samples,
    Clock::time_point origin)
{
    // Both files hold columns separated by blanks under a # line, with seconds counted from the
    // same origin, so they can be drawn over each other.
    std::ofstream memory(folder / "memory.dat");
    memory << "# seconds vmrss_mib rssanon_mib\n" << std::fixed << std::setprecision(4);
    for (const Sample& sample : samples)
        memory << Seconds(sample.at - origin).count() << ' ' << static_cast<double>(sample.vmRssBytes) / mebibyte
               << ' ' << static_cast<double>(sample.rssAnonBytes) / mebibyte << '\n';
    std::ofstream lines(folder / "lines.dat");
    lines << "# seconds announced_mib\n" << std::fixed << std::setprecision(4);
    for (std::size_t index = 0; index < report.steps.size(); ++index)
        lines << Seconds(report.steps[index].lineArrived - origin).count() << ' ' << (index + 1) * 100 << '\n';
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool release = !arguments.empty() && arguments.front() == "--release";
    // The option counts only in first place, and the folder is the last argument: two arguments
    // with the option, one without.
    if (arguments.size() != (release ? 2u : 1u))
        fail("usage: memramp_bench [--release] OUTPUT_FOLDER");
    const std::filesystem::path folder = arguments.back();
    std::filesystem::create_directories(folder);

    Report report;
    report.build = release ? "release" : "short-pause";
    // runSchedule places its last look by this length, so it has to match the pause of the program
    // chosen below.
    report.pause = release ? Clock::duration(releasePause)
                           : std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(MEMRAMP_SHORT_PAUSE_NS));
    const std::string program = release ? MEMRAMP_RELEASE_PROGRAM : MEMRAMP_SHORT_PAUSE_PROGRAM;

    report.base = measureBase(program);
    // Its second start, as the program's own start comes after measureBase has run it once.
    measureBareFill(0s);
    report.bareStart = measureBareFill(0s).start;
    // Progress goes to standard error, as standard output carries the table.
    std::cerr << "memramp_bench: running the " << report.build << " build's schedule ("
              << Seconds(stepCount * report.pause).count() << " s of pauses)\n";

    Launch launch;
    launch.program = program;
    Child child(launch);
    Watch watch(child);
    report.steps = runSchedule(child, watch, report.pause);
    // Counted from just before the fork, like bareStart, so the two starts can be set side by
    // side.
    report.start = report.steps.front().lineArrived - child.started();

    const auto figures = figuresOf(report, child.started());
    writeCsv(folder / "results.csv", figures);
    // Made once and used for both the file and the terminal, so the two cannot differ, not even in
    // the date.
    const std::string table = markdown(report, figures);
    std::ofstream(folder / "results.md") << table;
    writeTimeline(folder, report, watch.samples(), child.started());
    std::cout << table;
    return 0;
}
