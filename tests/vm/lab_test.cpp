// memramp under a guest's own kernel: what the memory cgroup charges for it, where limits end its run, and what memory.high, swap, strict overcommit, huge pages, the OOM killer and a jumping wall clock do to it.
#include "expectations.hpp"
#include "memramp_run.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace memramp_test {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream file(path);
    file << text << std::flush;
    if (!file)
        throw std::runtime_error("cannot write '" + text + "' to " + path.string());
}

// The number after "key" or "key:" at the start of a line, as in
// memory.events or /proc/meminfo; -1 if no line has it.
std::int64_t keyedValue(const std::string& text, const std::string& key)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name;
        std::int64_t value = 0;
        if (words >> name >> value && (name == key || name == key + ":"))
            return value;
    }
    return -1;
}

std::int64_t keyedFileValue(const fs::path& path, const std::string& key)
{
    return keyedValue(readFile(path), key);
}

std::int64_t memoryInfo(const std::string& key)
{
    return keyedFileValue("/proc/meminfo", key) * 1024;
}

std::string mebibytes(std::int64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / mebibyte);
    return text;
}

// The kernel's series, such as 6.1 or 6.12, by which the lab's data names its charges.
std::string kernelSeries()
{
    utsname names{};
    uname(&names);
    const std::string release = names.release;
    const auto firstDot = release.find('.');
    return release.substr(0, release.find_first_not_of("0123456789", firstDot + 1));
}

// A kernel setting under /proc/sys or /sys, given back its value at the end of the test.
class KernelSetting {
public:
    explicit KernelSetting(fs::path path)
        : path_(std::move(path))
        , saved_(currentValue())
    {
    }
    ~KernelSetting()
    {
        try {
            writeFile(path_, saved_);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;

    void set(const std::string& value) const { writeFile(path_, value); }

    // The value as it reads; of a choice such as "[always] madvise never", the one chosen.
    std::string currentValue() const
    {
        const std::string text = readFile(path_);
        std::smatch chosen;
        if (std::regex_search(text, chosen, std::regex(R"(\[(\w+)\])")))
            return chosen[1];
        return text.substr(0, text.find('\n'));
    }

private:
    fs::path path_;
    std::string saved_;
};

enum class CgroupVersion { none, v1, v2 };

// The memory controller that the guest's init mounted: cgroup v2 at
// /sys/fs/cgroup, or a v1 memory hierarchy at /sys/fs/cgroup/memory.
CgroupVersion mountedCgroupVersion()
{
    if (fs::exists("/sys/fs/cgroup/cgroup.controllers"))
        return CgroupVersion::v2;
    if (fs::exists("/sys/fs/cgroup/memory/memory.limit_in_bytes"))
        return CgroupVersion::v1;
    return CgroupVersion::none;
}

// This guest's column of the lab's charges.
memramp_lab::Column chargedColumn()
{
    return {kernelSeries(), MEMRAMP_GUEST_ARCH, mountedCgroupVersion() == CgroupVersion::v1 ? "v1" : "v2"};
}

// This guest's column as the documents name it: "amd64, cgroup v2".
std::string guestColumn()
{
    return chargedColumn().name();
}

// The parts that memory.stat breaks a cgroup's charge into. cgroup v1 has
// no count of page tables of its own; they are in its kernel memory.
struct ChargeParts {
    std::int64_t anon = 0;
    std::int64_t file = 0;
    std::int64_t kernel = 0;
    std::int64_t pageTables = -1;

    std::string describe() const
    {
        return "anon " + mebibytes(anon) + ", file " + mebibytes(file) + ", kernel " + mebibytes(kernel)
            + (pageTables >= 0 ? ", page tables " + mebibytes(pageTables) : "");
    }
};

// A cgroup of its own for one run, removed again at the end of the test;
// when the test has failed, it shows its memory.stat first.
class MemoryCgroup {
public:
    MemoryCgroup()
        : version_(mountedCgroupVersion())
    {
        if (version_ == CgroupVersion::none)
            throw std::runtime_error("no memory cgroup is mounted");
        static int made = 0;
        const fs::path root = version_ == CgroupVersion::v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        path_ = root / ("memramp-lab-" + std::to_string(getpid()) + "-" + std::to_string(++made));
        if (mkdir(path_.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make the cgroup " + path_.string());
    }
    ~MemoryCgroup()
    {
        if (testing::Test::HasFailure())
            std::cout << "memory.stat of " << path_ << " as the test ended:\n" << readFile(path_ / "memory.stat");
        if (rmdir(path_.c_str()) != 0)
            ADD_FAILURE() << "cannot remove the cgroup " << path_;
    }
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    const fs::path& path() const { return path_; }
    CgroupVersion version() const { return version_; }

    void set(const std::string& file, std::int64_t value) const { writeFile(path_ / file, std::to_string(value)); }

    // A limit on its memory, with no swap beyond it. Under v1 memory and
    // swap together are held to it as well, where the kernel counts swap.
    void limit(std::int64_t bytes) const
    {
        if (version_ == CgroupVersion::v2) {
            set("memory.max", bytes);
            set("memory.swap.max", 0);
        } else {
            set("memory.limit_in_bytes", bytes);
            if (fs::exists(path_ / "memory.memsw.limit_in_bytes"))
                set("memory.memsw.limit_in_bytes", bytes);
        }
    }

    // What the kernel charges to it now, and to its swap.
    std::int64_t charge() const { return std::stoll(readFile(path_ / chargeFile())); }
    std::int64_t swapCharge() const
    {
        if (version_ == CgroupVersion::v2)
            return fs::exists(path_ / "memory.swap.current") ? std::stoll(readFile(path_ / "memory.swap.current")) : 0;
        if (!fs::exists(path_ / "memory.memsw.usage_in_bytes"))
            return 0;
        return std::stoll(readFile(path_ / "memory.memsw.usage_in_bytes")) - charge();
    }

    ChargeParts parts() const
    {
        const std::string stat = readFile(path_ / "memory.stat");
        if (version_ == CgroupVersion::v2)
            return {keyedValue(stat, "anon"), keyedValue(stat, "file"), keyedValue(stat, "kernel"),
                keyedValue(stat, "pagetables")};
        return {keyedValue(stat, "rss"), keyedValue(stat, "cache"),
            std::stoll(readFile(path_ / "memory.kmem.usage_in_bytes")), -1};
    }

    // The kernel's own record of hits on the limit and of the OOM killer's acts:
    // memory.events under v2, memory.failcnt and memory.oom_control under v1.
    std::int64_t limitHits() const
    {
        if (version_ == CgroupVersion::v2)
            return keyedFileValue(path_ / "memory.events", "max");
        const std::int64_t memoryHits = std::stoll(readFile(path_ / "memory.failcnt"));
        if (!fs::exists(path_ / "memory.memsw.failcnt"))
            return memoryHits;
        return memoryHits + std::stoll(readFile(path_ / "memory.memsw.failcnt"));
    }
    std::int64_t oomKills() const
    {
        return keyedFileValue(path_ / (version_ == CgroupVersion::v2 ? "memory.events" : "memory.oom_control"), "oom_kill");
    }
    std::string describeEvents() const
    {
        if (version_ == CgroupVersion::v2) {
            std::string events = readFile(path_ / "memory.events");
            std::replace(events.begin(), events.end(), '\n', ' ');
            return "memory.events " + events;
        }
        return "failcnt " + std::to_string(limitHits()) + " (memory and memsw), oom_kill " + std::to_string(oomKills());
    }

private:
    const char* chargeFile() const { return version_ == CgroupVersion::v2 ? "memory.current" : "memory.usage_in_bytes"; }

    CgroupVersion version_;
    fs::path path_;
};

// What one step of a run showed, from its line to the next.
struct Step {
    Clock::time_point announced;
    // When its block was first seen whole, resident or in swap.
    std::optional<Clock::time_point> filled;
    // Through its pause, while memramp slept: the highest
    // charge, with memory.stat's parts at that moment, the highest RssAnon,
    // and AnonHugePages as the pause began, when asked for.
    std::int64_t charge = 0;
    ChargeParts parts;
    std::int64_t rssAnon = 0;
    std::int64_t anonHugePages = 0;
    // As last seen in the step: what was resident and what was in swap.
    std::int64_t lastRssAnon = 0;
    std::int64_t lastVmSwap = 0;
    std::int64_t lastSwapCharge = 0;

    std::optional<Clock::duration> fillTime() const
    {
        if (!filled)
            return std::nullopt;
        return *filled - announced;
    }
};

// What one run of memramp showed, step by step.
struct Ramp {
    std::string name;
    std::vector<std::string> lines;
    std::vector<Step> steps;
    std::optional<int> status;
    // When its output ended; or still running when the time given to it
    // ended, and killed then.
    std::optional<Clock::time_point> ended;
    bool stopped = false;
    // RssAnon as last seen, in the last step begun, and every few seconds
    // from the start.
    std::int64_t lastRssAnon = 0;
    std::vector<std::pair<Clock::duration, std::int64_t>> progress;

    std::int64_t stepsBegun() const { return static_cast<std::int64_t>(lines.size()); }
    std::vector<std::int64_t> charges() const
    {
        std::vector<std::int64_t> charges;
        for (const Step& step : steps)
            charges.push_back(step.charge);
        return charges;
    }
    bool linesAsAnnounced() const
    {
        for (std::size_t index = 0; index < lines.size(); ++index)
            if (lines[index] != progressLine(static_cast<std::int64_t>(index) + 1))
                return false;
        return true;
    }
    std::string describeEnd() const
    {
        return std::to_string(stepsBegun()) + " lines, "
            + (stopped ? "still running and stopped" : describeWaitStatus(status.value_or(-1)));
    }
};

std::int64_t anonHugePages(pid_t pid)
{
    try {
        return keyedFileValue("/proc/" + std::to_string(pid) + "/smaps_rollup", "AnonHugePages") * 1024;
    } catch (const std::runtime_error&) {
        return 0;
    }
}

// One run of a memramp build, in the cgroup when one is given, watched step
// by step: it reads each line as it comes and samples the process and its
// cgroup once its block is whole.
class WatchedRun {
public:
    WatchedRun(std::string name, const MemoryCgroup* cgroup, Launch launch = shortPauseRun(), bool withHugePages = false)
        : cgroup_(cgroup)
        , withHugePages_(withHugePages)
    {
        ramp_.name = std::move(name);
        if (cgroup)
            launch.cgroup = cgroup->path();
        child_ = std::make_unique<Child>(launch);
    }

    // Ends the watch of this run once it has printed the given number of
    // lines and the given time has passed since the last of them.
    void stopAfter(std::int64_t lines, Clock::duration after)
    {
        stopLines_ = lines;
        stopAfter_ = after;
    }

    // Whether the watch of this run is over: its output ended, or its time after its last line has run out.
    bool done() const
    {
        if (child_->outputEnded())
            return true;
        return stopLines_ > 0 && ramp_.stepsBegun() >= stopLines_
            && Clock::now() - ramp_.steps.back().announced >= stopAfter_;
    }

    void look()
    {
        if (const auto line = child_->readLine(0ms)) {
            ramp_.lines.push_back(line->text);
            Step step;
            step.announced = line->arrived;
            ramp_.steps.push_back(step);
            hugePagesRead_ = false;
            return;
        }
        if (child_->outputEnded() && !ramp_.ended)
            ramp_.ended = Clock::now();
        if (child_->outputEnded() || ramp_.lines.empty())
            return;
        const ProcessStatus status = child_->status();
        // A process on its way out, its memory let go already, shows none.
        if (status.vmSizeBytes == 0)
            return;
        ramp_.lastRssAnon = status.rssAnonBytes;
        if (ramp_.progress.empty() || Clock::now() - child_->started() - ramp_.progress.back().first >= progressEvery)
            ramp_.progress.emplace_back(Clock::now() - child_->started(), status.rssAnonBytes);
        Step& step = ramp_.steps.back();
        if (status.rssAnonBytes + status.vmSwapBytes < rssAnonOnceFilled(ramp_.stepsBegun())) {
            step.lastRssAnon = status.rssAnonBytes;
            step.lastVmSwap = status.vmSwapBytes;
            return;
        }
        if (!step.filled)
            step.filled = Clock::now();
        const memramp_lab::ProcessGlance before = memramp_lab::glanceAt(child_->pid());
        const std::int64_t charge = cgroup_ ? cgroup_->charge() : 0;
        const ChargeParts parts = cgroup_ && charge > step.charge ? cgroup_->parts() : step.parts;
        const std::int64_t swapCharge = cgroup_ ? cgroup_->swapCharge() : 0;
        if (!memramp_lab::asleepThroughout(before, memramp_lab::glanceAt(child_->pid())))
            return;
        step.rssAnon = std::max(step.rssAnon, status.rssAnonBytes);
        step.lastRssAnon = status.rssAnonBytes;
        step.lastVmSwap = status.vmSwapBytes;
        step.lastSwapCharge = swapCharge;
        if (charge > step.charge) {
            step.charge = charge;
            step.parts = parts;
        }
        if (withHugePages_ && !hugePagesRead_) {
            step.anonHugePages = anonHugePages(child_->pid());
            hugePagesRead_ = true;
        }
    }

    // Ends the watch: waits for the end, or stops the run now if its output is still open.
    Ramp finish()
    {
        if (!child_->outputEnded()) {
            ramp_.stopped = true;
            child_->sendSignal(SIGKILL);
        }
        ramp_.status = child_->waitForExit(patience);
        return ramp_;
    }

private:
    static constexpr Clock::duration progressEvery = 5s;

    const MemoryCgroup* cgroup_;
    bool withHugePages_;
    std::int64_t stopLines_ = 0;
    Clock::duration stopAfter_{};
    bool hugePagesRead_ = false;
    std::unique_ptr<Child> child_;
    Ramp ramp_;
};

// The longest a whole run may take.
constexpr Clock::duration wholeRun = stepCount * (shortPause + patience);

// Watches the runs side by side until each has ended or the time given has
// passed, and stops those still running then.
std::vector<Ramp> watchSideBySide(std::vector<std::unique_ptr<WatchedRun>>& runs, Clock::duration timeGiven = wholeRun)
{
    const auto deadline = Clock::now() + timeGiven;
    bool anyRunning = true;
    while (anyRunning && Clock::now() < deadline) {
        anyRunning = false;
        for (const auto& run : runs) {
            if (!run->done()) {
                run->look();
                anyRunning = true;
            }
        }
    }
    std::vector<Ramp> ramps;
    for (const auto& run : runs)
        ramps.push_back(run->finish());
    return ramps;
}

Ramp watchAlone(const std::string& name, const MemoryCgroup* cgroup, bool withHugePages = false)
{
    std::vector<std::unique_ptr<WatchedRun>> runs;
    runs.push_back(std::make_unique<WatchedRun>(name, cgroup, shortPauseRun(), withHugePages));
    return watchSideBySide(runs).front();
}

using memramp_lab::describeEnding;
using memramp_lab::endingStep;

// Whether the run ended as a limit that ends it during the given step (0: none) must end it.
testing::AssertionResult endedAsPredicted(const Ramp& ramp, std::int64_t endingStep)
{
    const std::int64_t linesExpected = endingStep == 0 ? stepCount : endingStep;
    if (!ramp.linesAsAnnounced())
        return testing::AssertionFailure() << "its lines were not the announced ones";
    if (ramp.stepsBegun() != linesExpected)
        return testing::AssertionFailure() << "it printed " << ramp.stepsBegun() << " lines, not " << linesExpected;
    if (ramp.stopped)
        return testing::AssertionFailure() << "it was still running when its time ran out";
    return endingStep == 0 ? exitedWith(ramp.status, 0) : killedBy(ramp.status, SIGKILL);
}

// How far a reading of a step's charge may stray in this guest.
std::int64_t chargeSpread()
{
    return memramp_lab::chargeSpread(sysconf(_SC_PAGESIZE), sysconf(_SC_NPROCESSORS_ONLN));
}

// The lab's charge of each step in this guest's column, index 0 for step 1.
std::vector<std::int64_t> documentedCharges()
{
    return memramp_lab::expectedCharges(MEMRAMP_EXPECTED_DIR, chargedColumn());
}

void printCharges(const Ramp& ramp)
{
    std::cout << "[ CHARGE   ] Linux " << kernelSeries() << ", " << guestColumn() << ", " << ramp.name << ":";
    for (std::size_t index = 0; index < ramp.steps.size(); ++index)
        std::cout << " step " << index + 1 << " " << mebibytes(ramp.steps[index].charge) << " ("
                  << ramp.steps[index].parts.describe() << ");";
    std::cout << " " << ramp.describeEnd() << "\n";
}

// What the page tables of nine more blocks add to a cgroup v2 charge.
struct PageTableGrowth {
    std::int64_t least;
    std::int64_t most;
    std::string why;
};

PageTableGrowth pageTableGrowthOfNineBlocks()
{
#if defined(__s390x__)
    return {0, 0, "this kernel charges no cgroup for s390's page tables, and they read 0 at every step"};
#else
    constexpr std::int64_t blocks = stepCount - 1;
    if (sysconf(_SC_PAGESIZE) == 64 * 1024) {
        // ppc64's radix tables share a 64 KiB page among the last level's
        // tables, which together map 512 MiB; a page is charged whole.
        return {64 * 1024, 2 * 64 * 1024, "a 64 KiB page of tables for each 512 MiB"};
    }
    return {blocks * 190 * 1024, blocks * 210 * 1024,
        "190 to 210 KiB a block, a 4 KiB page for each 512 of its pages and a little more"};
#endif
}

// Checks memory.stat's page tables of each step of a cgroup v2 run: read at
// every step, and grown over steps 2 to 10 as the kernel maps nine blocks;
// where the kernel charges none, 0 at every step.
void checkPageTables(const Ramp& ramp)
{
    const PageTableGrowth expected = pageTableGrowthOfNineBlocks();
    for (std::size_t index = 0; index < ramp.steps.size(); ++index) {
        const std::int64_t read = ramp.steps[index].parts.pageTables;
        EXPECT_GE(read, 0) << "step " << index + 1 << ": memory.stat had no pagetables";
        if (expected.most == 0) {
            EXPECT_EQ(read, 0) << "step " << index + 1 << ": page tables of " << read << " bytes";
        } else {
            EXPECT_GT(read, 0) << "step " << index + 1 << ": no page tables charged";
        }
    }
    const std::int64_t grown = ramp.steps.back().parts.pageTables - ramp.steps.front().parts.pageTables;
    std::cout << "[ CHARGE   ] page tables of steps 2 to 10: " << grown / 1024 << " KiB, expected "
              << expected.least / 1024 << " to " << expected.most / 1024 << " KiB: " << expected.why << "\n";
    EXPECT_GE(grown, expected.least);
    EXPECT_LE(grown, expected.most);
}

TEST(Charge, OfEachStepIsTheTablesWithinTheSpreadOfTheChargeBatches)
{
    const std::vector<std::int64_t> documented = documentedCharges();
    MemoryCgroup cgroup;
    const Ramp ramp = watchAlone("no limit", &cgroup);
    printCharges(ramp);
    ASSERT_TRUE(endedAsPredicted(ramp, 0));
    std::cout << "[ CHARGE   ] the spread of a reading: " << mebibytes(chargeSpread()) << "\n";
    for (std::size_t index = 0; index < documented.size(); ++index) {
        const std::int64_t measured = ramp.steps[index].charge;
        EXPECT_LE(std::abs(measured - documented[index]), chargeSpread())
            << "step " << index + 1 << ": measured " << mebibytes(measured) << ", the table says "
            << mebibytes(documented[index]) << " (" << ramp.steps[index].parts.describe() << ")";
    }
    // cgroup v1 counts page tables in its kernel memory, not apart.
    if (cgroup.version() == CgroupVersion::v2)
        checkPageTables(ramp);
}

// A limit that each guest's runs are tried under, or why the limits could not be read.
struct DocumentedLimit {
    memramp_lab::Limit limit;
    std::string problem;
    friend void PrintTo(const DocumentedLimit& row, std::ostream* out) { *out << row.limit.name; }
};

std::vector<DocumentedLimit> documentedLimits()
{
    std::vector<DocumentedLimit> rows;
    try {
        for (const memramp_lab::Limit& limit : memramp_lab::expectedLimits(MEMRAMP_EXPECTED_DIR)) {
            DocumentedLimit row;
            row.limit = limit;
            rows.push_back(row);
        }
    } catch (const std::runtime_error& error) {
        DocumentedLimit unread;
        unread.limit.name = "unread";
        unread.problem = error.what();
        rows.assign(1, unread);
    }
    return rows;
}

// Checks how a run under a limit ended against the ending expected, and the
// kernel's own record of it, and says what it saw; on a failure, it shows
// the cgroup's memory.stat.
void checkRunUnderLimit(const Ramp& ramp, const MemoryCgroup& cgroup, std::int64_t limit, std::int64_t endingStep)
{
    const std::int64_t hits = cgroup.limitHits();
    const std::int64_t kills = cgroup.oomKills();
    std::cout << "[ LIMIT    ] Linux " << kernelSeries() << ", " << guestColumn() << ", " << ramp.name << " (" << limit
              << " bytes): " << ramp.describeEnd() << "; " << cgroup.describeEvents() << "\n";
    const bool failedBefore = testing::Test::HasFailure();
    EXPECT_TRUE(endedAsPredicted(ramp, endingStep)) << ramp.name << ", which " << describeEnding(endingStep);
    EXPECT_EQ(kills, endingStep == 0 ? 0 : 1) << ramp.name << ": oom_kill";
    if (endingStep != 0) {
        EXPECT_GT(hits, 0) << ramp.name << ": hits on the limit";
    }
    if (cgroup.version() == CgroupVersion::v2) {
        const std::int64_t ooms = keyedFileValue(cgroup.path() / "memory.events", "oom");
        EXPECT_EQ(ooms > 0, endingStep != 0) << ramp.name << ": memory.events oom " << ooms;
    }
    if (!failedBefore && testing::Test::HasFailure())
        std::cout << "memory.stat of " << cgroup.path() << ":\n" << readFile(cgroup.path() / "memory.stat");
}

// A run planned under a limit, and how it went.
using LimitedRun = memramp_lab::PlannedRun;

struct LimitedOutcome {
    LimitedRun planned;
    Ramp ramp;
    std::unique_ptr<MemoryCgroup> cgroup;
};

// Runs under each limit side by side, each in a cgroup of its own.
std::vector<LimitedOutcome> runUnderLimits(const std::vector<LimitedRun>& plan)
{
    std::vector<std::unique_ptr<MemoryCgroup>> cgroups;
    std::vector<std::unique_ptr<WatchedRun>> runs;
    for (const LimitedRun& planned : plan) {
        cgroups.push_back(std::make_unique<MemoryCgroup>());
        cgroups.back()->limit(planned.limit);
        runs.push_back(std::make_unique<WatchedRun>(planned.name, cgroups.back().get()));
    }
    const std::vector<Ramp> ramps = watchSideBySide(runs);
    std::vector<LimitedOutcome> outcomes;
    for (std::size_t index = 0; index < plan.size(); ++index)
        outcomes.push_back({plan[index], ramps[index], std::move(cgroups[index])});
    return outcomes;
}

// Each row of the table predicts its ending from the table of charges; the
// runs under all of them go side by side, before the first row is checked.
class DocumentedLimits : public testing::TestWithParam<DocumentedLimit> {
protected:
    static void SetUpTestSuite()
    {
        try {
            const std::vector<std::int64_t> charges = documentedCharges();
            std::vector<memramp_lab::Limit> limits;
            for (const DocumentedLimit& row : documentedLimits())
                if (row.problem.empty())
                    limits.push_back(row.limit);
            outcomes_ = new std::vector<LimitedOutcome>(runUnderLimits(memramp_lab::limitRuns(charges, limits)));
        } catch (const std::exception& error) {
            setUpProblem_ = error.what();
        }
    }
    static void TearDownTestSuite()
    {
        delete outcomes_;
        outcomes_ = nullptr;
    }

    static const LimitedOutcome* outcomeOf(const std::string& limit)
    {
        for (const LimitedOutcome& outcome : *outcomes_)
            if (outcome.planned.name == limit)
                return &outcome;
        return nullptr;
    }

    static std::vector<LimitedOutcome>* outcomes_;
    static std::string setUpProblem_;
};

std::vector<LimitedOutcome>* DocumentedLimits::outcomes_ = nullptr;
std::string DocumentedLimits::setUpProblem_;

TEST_P(DocumentedLimits, EndTheRunWhereTheTableOfChargesPredicts)
{
    const DocumentedLimit& row = GetParam();
    ASSERT_TRUE(row.problem.empty()) << row.problem;
    ASSERT_TRUE(setUpProblem_.empty()) << setUpProblem_;
    const LimitedOutcome* outcome = outcomeOf(row.limit.name);
    ASSERT_NE(outcome, nullptr);
    checkRunUnderLimit(outcome->ramp, *outcome->cgroup, row.limit.bytes, outcome->planned.endingStep);
}

INSTANTIATE_TEST_SUITE_P(Table, DocumentedLimits, testing::ValuesIn(documentedLimits()),
    [](const auto& info) { return info.param.limit.name; });

// At a step's documented charge and the spread of a reading, rounded up to
// the next MiB, the step completes; a MiB below the charge, the run ends
// during the step, or the spread below it where that is more, as with 64 KiB
// pages. The runs at steps 1, 5 and 10 go side by side.
TEST(Edges, OfEachStepLieAtItsDocumentedCharge)
{
    const std::vector<LimitedRun> plan = memramp_lab::edgeRuns(documentedCharges(), chargeSpread());
    for (const LimitedOutcome& outcome : runUnderLimits(plan))
        checkRunUnderLimit(outcome.ramp, *outcome.cgroup, outcome.planned.limit, outcome.planned.endingStep);
}

TEST(Overcommit, StrictModeRefusesTheFourthBlock)
{
    // Writing either of overcommit_kbytes and overcommit_ratio clears the
    // other, so the ratio, saved first, is put back last.
    const KernelSetting ratio("/proc/sys/vm/overcommit_ratio");
    const KernelSetting kbytes("/proc/sys/vm/overcommit_kbytes");
    const KernelSetting mode("/proc/sys/vm/overcommit_memory");
    // Room for what is committed now and three and a half blocks: three blocks
    // and the program itself, not a fourth.
    const std::int64_t committed = memoryInfo("Committed_AS");
    kbytes.set(std::to_string((committed + 7 * blockBytes / 2) / 1024));
    mode.set("2");
    std::cout << "[ COMMIT   ] Committed_AS " << mebibytes(committed) << ", CommitLimit "
              << mebibytes(memoryInfo("CommitLimit")) << "\n";

    Child child(shortPauseRun());
    EXPECT_TRUE(exitedWith(child.waitForExit(stepCount * patience), 1));
    EXPECT_EQ(child.readRestOfOutput(1s), progressLine(1) + progressLine(2) + progressLine(3) + progressLine(4));
    EXPECT_EQ(child.readStandardError(1s), "memramp: cannot allocate 104857600 bytes: Cannot allocate memory\n");
}

// With huge pages always on, each block lies in 2 MiB pages but for its
// ends: the block and the C library's 4 KiB before it are 50 huge pages and
// a page long, and start anywhere, so that 49 of them fit, or 50 when the
// block happens to begin at a huge page's start.
constexpr std::int64_t hugePagesOfABlock = 49 * 2 * mebibyte;

TEST(HugePages, AlwaysOnMapEachBlockInHugePagesAndLeaveTheStepsAsDocumented)
{
    const std::vector<std::int64_t> documented = documentedCharges();
    const KernelSetting enabled("/sys/kernel/mm/transparent_hugepage/enabled");
    enabled.set("always");
    ASSERT_EQ(enabled.currentValue(), "always");

    MemoryCgroup cgroup;
    const Ramp ramp = watchAlone("huge pages always", &cgroup, true);
    ASSERT_TRUE(endedAsPredicted(ramp, 0));
    std::cout << "[ HUGE     ] Linux " << kernelSeries() << ", " << guestColumn() << ", transparent huge pages always:";
    std::int64_t previous = 0;
    for (std::int64_t step = 1; step <= stepCount; ++step) {
        const Step& sample = ramp.steps[static_cast<std::size_t>(step - 1)];
        EXPECT_GE(sample.rssAnon, rssAnonOnceFilled(step)) << "step " << step;
        EXPECT_LE(sample.rssAnon, step * blockBytes + baseMemoryAllowance) << "step " << step;
        const std::int64_t added = sample.anonHugePages - previous;
        EXPECT_TRUE(added == hugePagesOfABlock || added == hugePagesOfABlock + 2 * mebibyte)
            << "step " << step << " added " << mebibytes(added) << " of huge pages";
        EXPECT_LE(std::abs(sample.charge - documented[static_cast<std::size_t>(step - 1)]), chargeSpread())
            << "step " << step << ": with huge pages the charge is " << mebibytes(sample.charge);
        previous = sample.anonHugePages;
        std::cout << " step " << step << " RssAnon " << mebibytes(sample.rssAnon) << ", AnonHugePages "
                  << mebibytes(sample.anonHugePages) << ", charge " << mebibytes(sample.charge) << ";";
    }
    std::cout << "\n";

    for (const DocumentedLimit& row : documentedLimits()) {
        ASSERT_TRUE(row.problem.empty()) << row.problem;
        const std::int64_t predicted = endingStep(ramp.charges(), row.limit.bytes);
        EXPECT_EQ(predicted, endingStep(documented, row.limit.bytes))
            << row.limit.name << ": with huge pages the measured charge says it " << describeEnding(predicted);
    }
}

TEST(GlobalOom, EndsTheRunAtTheStepTheGuestsMemoryPredicts)
{
    const std::int64_t available = memoryInfo("MemAvailable");
    const std::int64_t blocksThatFit = available / blockBytes;
    const std::int64_t margin = std::min(available - blocksThatFit * blockBytes, (blocksThatFit + 1) * blockBytes - available);
    std::cout << "[ OOM      ] MemTotal " << mebibytes(memoryInfo("MemTotal")) << ", MemAvailable "
              << mebibytes(available) << ": predicted to end during step " << blocksThatFit + 1 << "\n";
    ASSERT_LT(blocksThatFit, stepCount) << "the guest has room for the whole ramp";
    ASSERT_GT(margin, 20 * mebibyte) << "MemAvailable is too close to a whole number of blocks to predict the step";
    const std::int64_t killsBefore = keyedFileValue("/proc/vmstat", "oom_kill");

    const Ramp ramp = watchAlone("no cgroup", nullptr);
    const std::int64_t kills = keyedFileValue("/proc/vmstat", "oom_kill") - killsBefore;
    std::cout << "[ OOM      ] " << ramp.describeEnd() << "; oom_kill " << kills << "; MemAvailable after "
              << mebibytes(memoryInfo("MemAvailable")) << "\n";
    EXPECT_TRUE(endedAsPredicted(ramp, blocksThatFit + 1));
    EXPECT_EQ(kills, 1);
}

// Sets the wall clock ahead (or back) by the given time.
void stepWallClock(std::chrono::seconds by)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += by.count();
    if (clock_settime(CLOCK_REALTIME, &now) != 0)
        throw std::runtime_error("cannot set the wall clock");
}

struct ClockStep {
    const char* build;
    std::chrono::seconds by;
    friend void PrintTo(const ClockStep& step, std::ostream* out) { *out << step.build << " " << step.by.count() << " s"; }
};

class WallClock : public testing::TestWithParam<ClockStep> {};

// The wall clock steps an hour a third of the way into the first pause; the
// pause still ends when its time on the monotonic clock has passed, neither
// at the step nor a whole pause after it.
TEST_P(WallClock, StepsLeaveTheEndOfThePauseWhereItWas)
{
    watchedAgainIfUnjudged([&] {
        const ClockStep& clockStep = GetParam();
        const bool release = std::string(clockStep.build) == "release";
        const Clock::duration pause = release ? Clock::duration(releasePause) : Clock::duration(shortPause);
        Child child(release ? releaseRun() : shortPauseRun());
        ASSERT_TRUE(child.readLine(patience));

        std::optional<Clock::duration> steppedAt;
        const PauseSeen seen = child.watchPause(rssAnonOnceFilled(1), pause + patience, [&](Clock::time_point asleep) {
            if (steppedAt || Clock::now() - asleep < pause / 3)
                return;
            stepWallClock(clockStep.by);
            steppedAt = Clock::now() - asleep;
        });
        if (steppedAt)
            stepWallClock(-clockStep.by);
        ASSERT_TRUE(steppedAt) << "the pause was over before the clock was stepped";

        const std::string what = "Linux " + kernelSeries() + ", " + MEMRAMP_GUEST_ARCH + ", the " + clockStep.build
            + " build's pause, the wall clock stepped by " + std::to_string(clockStep.by.count()) + " s "
            + inSeconds(*steppedAt) + " into it";
        std::cout << "[ CLOCK    ] " << what << "\n";
        EXPECT_TRUE(pausedFor(seen, pause, what));
        EXPECT_TRUE(seen.next) << "no second line";
        child.sendSignal(SIGTERM);
        EXPECT_TRUE(killedBy(child.waitForExit(patience), SIGTERM));
    });
}

INSTANTIATE_TEST_SUITE_P(AnHour, WallClock,
    testing::Values(ClockStep{"short-pause", 3600s}, ClockStep{"short-pause", -3600s}, ClockStep{"release", 3600s},
        ClockStep{"release", -3600s}),
    [](const auto& info) {
        return std::string(info.param.build == std::string("release") ? "Release" : "ShortPause")
            + (info.param.by.count() > 0 ? "Ahead" : "Back");
    });

// memory.pressure's total time stalled, "some" or "full", in microseconds.
std::int64_t pressureTotal(const MemoryCgroup& cgroup, const std::string& kind)
{
    std::istringstream lines(readFile(cgroup.path() / "memory.pressure"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(kind + " ") && line.find("total=") != std::string::npos)
            return std::stoll(line.substr(line.find("total=") + 6));
    return -1;
}

void printSteps(const Ramp& ramp, const char* tag)
{
    std::cout << "[ " << tag << " ] Linux " << kernelSeries() << ", " << guestColumn() << ", " << ramp.name << ":";
    for (std::size_t index = 0; index < ramp.steps.size(); ++index) {
        const Step& step = ramp.steps[index];
        const auto fill = step.fillTime();
        std::cout << " step " << index + 1 << " filled " << (fill ? "in " + inSeconds(*fill) : "never")
                  << ", RssAnon " << mebibytes(step.lastRssAnon) << ", VmSwap " << mebibytes(step.lastVmSwap)
                  << ", swap charge " << mebibytes(step.lastSwapCharge) << ";";
    }
    std::cout << " " << ramp.describeEnd() << "; RssAnon at the end " << mebibytes(ramp.lastRssAnon) << "\n";
}

// memory.high throttles a cgroup that passes it: on the way back to user
// space after each batch of pages charged over it, the kernel reclaims and,
// when that frees nothing, puts the process to sleep for a time that grows
// with the square of how far over it the cgroup is, up to 2 s a batch.

// The memory that the Deployment recipe's container asks for and is limited to.
memramp_lab::RecipeMemory deploymentMemory()
{
    return memramp_lab::recipeMemory(MEMRAMP_RECIPES_TSV, "deployment-hpa.yaml");
}

// The Deployment's memory.high under Memory QoS, at 0.9, the factor that
// the kubelet's default was before v1.37.
std::int64_t deploymentMemoryHigh()
{
    const memramp_lab::RecipeMemory memory = deploymentMemory();
    return memramp_lab::memoryQosHigh(memory.request, memory.limit, 0.9, sysconf(_SC_PAGESIZE));
}

// How long a run stalled over memory.high is watched after its third line:
// long enough for an unthrottled fill to fill its block many times over, on
// the slowest guest beside a full load.
constexpr Clock::duration highWatch = 60s;

TEST(MemoryHigh, ThrottlesTheFillThatPassesItUntilTheRunStallsOrMeetsMemoryMax)
{
    using memramp_lab::HighOutcome;
    struct Case {
        std::string name;
        std::int64_t high;
        std::int64_t max;
        memramp_lab::HighPrediction predicted;
    };
    const std::vector<std::int64_t> charges = documentedCharges();
    std::vector<Case> cases;
    for (const memramp_lab::HighMark& mark : memramp_lab::expectedHighMarks(MEMRAMP_EXPECTED_DIR)) {
        const std::string name = "memory.high " + mebibytes(mark.high.bytes)
            + (mark.max.bytes < 0 ? " alone" : ", memory.max " + mebibytes(mark.max.bytes));
        cases.push_back({name, mark.high.bytes, mark.max.bytes,
            memramp_lab::highPrediction(charges, mark.high.bytes, mark.max.bytes)});
    }
    // The Deployment's mark, as Memory QoS sets it.
    cases.push_back({"the Deployment's memory.high at factor 0.9, memory.max " + mebibytes(deploymentMemory().limit),
        deploymentMemoryHigh(), deploymentMemory().limit,
        memramp_lab::highPrediction(charges, deploymentMemoryHigh(), deploymentMemory().limit)});
    std::vector<std::unique_ptr<MemoryCgroup>> cgroups;
    std::vector<std::unique_ptr<WatchedRun>> runs;
    for (const Case& planned : cases) {
        cgroups.push_back(std::make_unique<MemoryCgroup>());
        cgroups.back()->set("memory.swap.max", 0);
        cgroups.back()->set("memory.high", planned.high);
        if (planned.max > 0)
            cgroups.back()->set("memory.max", planned.max);
        runs.push_back(std::make_unique<WatchedRun>(planned.name, cgroups.back().get()));
        if (planned.predicted.outcome == HighOutcome::stalls)
            runs.back()->stopAfter(planned.predicted.step, highWatch);
    }
    const std::vector<Ramp> ramps = watchSideBySide(runs);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Ramp& ramp = ramps[index];
        const MemoryCgroup& cgroup = *cgroups[index];
        printSteps(ramp, "HIGH    ");
        std::cout << "[ HIGH     ] " << ramp.name << " (" << cases[index].high << " bytes), which "
                  << memramp_lab::describeHighPrediction(cases[index].predicted) << ": " << cgroup.describeEvents()
                  << "; memory.pressure some " << pressureTotal(cgroup, "some") / 1000 << " ms, full "
                  << pressureTotal(cgroup, "full") / 1000 << " ms; RssAnon every 5 s:";
        for (const auto& [when, rssAnon] : ramp.progress)
            std::cout << " " << inSeconds(when) << " " << mebibytes(rssAnon) << ";";
        std::cout << "\n";
    }

    // The kernel counts the time it held the process back in memory.pressure:
    // over the few MiB between memory.high and the memory.max close above it,
    // at least half the time the same run took to fill its whole first block
    // unthrottled, a measure that the emulator's speed moves alike (5.1 s
    // and 1.9 s against 1.2 s in the lab's guests; 7 ms without the mark).
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& planned = cases[index];
        const Ramp& ramp = ramps[index];
        const MemoryCgroup& cgroup = *cgroups[index];
        const std::int64_t highEvents = keyedFileValue(cgroup.path() / "memory.events", "high");
        switch (planned.predicted.outcome) {
        case HighOutcome::killed:
            // Over memory.high, the fill slows until it meets the memory.max
            // close above and the OOM killer.
            EXPECT_TRUE(endedAsPredicted(ramp, planned.predicted.step)) << ramp.name;
            EXPECT_EQ(cgroup.oomKills(), 1) << ramp.name;
            {
                const Step& first = ramp.steps.front();
                ASSERT_TRUE(first.filled) << ramp.name << ": its first block was never seen whole";
                const auto firstFill = std::chrono::duration_cast<std::chrono::microseconds>(*first.filled - first.announced);
                EXPECT_GE(pressureTotal(cgroup, "full"), firstFill.count() / 2)
                    << ramp.name << ": the fill was not slowed; its first block filled in " << inSeconds(firstFill);
            }
            EXPECT_GT(highEvents, 0) << ramp.name;
            if (ramp.stepsBegun() == planned.predicted.step && ramp.ended) {
                std::cout << "[ HIGH     ] " << ramp.name << ": ended "
                          << inSeconds(*ramp.ended - ramp.steps.back().announced) << " after its last line\n";
            }
            break;
        case HighOutcome::stalls:
            EXPECT_TRUE(ramp.stopped) << ramp.name << ": " << ramp.describeEnd();
            EXPECT_EQ(ramp.stepsBegun(), planned.predicted.step) << ramp.name;
            EXPECT_GT(ramp.lastRssAnon, planned.high) << ramp.name;
            EXPECT_LT(ramp.lastRssAnon, rssAnonOnceFilled(planned.predicted.step)) << ramp.name << ": the block was filled";
            EXPECT_EQ(cgroup.oomKills(), 0) << ramp.name;
            EXPECT_GT(pressureTotal(cgroup, "full"), 0) << ramp.name;
            EXPECT_GT(highEvents, 0) << ramp.name;
            break;
        case HighOutcome::completes:
            // A mark above step 10's charge: no step passes it.
            EXPECT_TRUE(endedAsPredicted(ramp, 0)) << ramp.name;
            EXPECT_EQ(highEvents, 0) << ramp.name;
            break;
        }
    }
    // The Deployment's mark lies above step 10's charge.
    EXPECT_EQ(cases.back().predicted.outcome, HighOutcome::completes) << cases.back().name;
}

// A run under one of the lab's limits on memory and swap: memory.max and
// memory.swap.max under cgroup v2; under v1, memory.limit_in_bytes and
// memory.memsw.limit_in_bytes for the two together.
struct SwapCase {
    std::string name;
    std::int64_t memory;
    std::int64_t swap;
    std::int64_t endingStep;
};

// The lab's limits on memory and swap, as this guest's cgroup version sets them.
std::vector<SwapCase> swapCases()
{
    const std::vector<std::int64_t> charges = documentedCharges();
    const bool v2 = mountedCgroupVersion() == CgroupVersion::v2;
    std::vector<SwapCase> cases;
    for (const memramp_lab::SwapLimit& limit : memramp_lab::expectedSwapLimits(MEMRAMP_EXPECTED_DIR)) {
        const std::string memory = mebibytes(limit.memory.bytes);
        std::string name;
        if (limit.swap.bytes < 0)
            name = v2 ? "memory.max " + memory + ", swap allowed" : "memory.limit_in_bytes " + memory + ", no memsw limit";
        else if (v2)
            name = "memory.max " + memory + ", memory.swap.max " + (limit.swap.bytes == 0 ? "0" : mebibytes(limit.swap.bytes));
        else
            name = "memory.limit_in_bytes " + memory + ", memory.memsw.limit_in_bytes "
                + mebibytes(limit.memory.bytes + limit.swap.bytes);
        cases.push_back({name, limit.memory.bytes, limit.swap.bytes, memramp_lab::swapEndingStep(charges, limit)});
    }
    return cases;
}

// Runs under each case side by side, in a guest with swap, and checks that
// each ends where the table of charges predicts for memory and swap
// together, and that what does not fit under the limit is in swap.
void checkRunsWithSwap(const std::vector<SwapCase>& cases)
{
    ASSERT_GT(memoryInfo("SwapTotal"), 0) << "the guest has no swap";
    std::vector<std::unique_ptr<MemoryCgroup>> cgroups;
    std::vector<std::unique_ptr<WatchedRun>> runs;
    for (const SwapCase& planned : cases) {
        cgroups.push_back(std::make_unique<MemoryCgroup>());
        const MemoryCgroup& cgroup = *cgroups.back();
        if (cgroup.version() == CgroupVersion::v2) {
            cgroup.set("memory.max", planned.memory);
            if (planned.swap >= 0)
                cgroup.set("memory.swap.max", planned.swap);
        } else {
            cgroup.set("memory.limit_in_bytes", planned.memory);
            if (planned.swap >= 0)
                cgroup.set("memory.memsw.limit_in_bytes", planned.memory + planned.swap);
        }
        runs.push_back(std::make_unique<WatchedRun>(planned.name, &cgroup));
    }
    const std::vector<Ramp> ramps = watchSideBySide(runs);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const SwapCase& planned = cases[index];
        const Ramp& ramp = ramps[index];
        const MemoryCgroup& cgroup = *cgroups[index];
        printSteps(ramp, "SWAP    ");
        checkRunUnderLimit(ramp, cgroup, planned.memory, planned.endingStep);
        for (std::size_t step = 0; step < ramp.steps.size(); ++step) {
            EXPECT_LE(ramp.steps[step].lastRssAnon, planned.memory) << ramp.name << ", step " << step + 1;
        }
        if (planned.endingStep == 0 && !ramp.steps.empty()) {
            EXPECT_GE(ramp.steps.back().lastVmSwap, stepCount * blockBytes - planned.memory)
                << ramp.name << ": what did not fit under the limit at step 10 was not all in swap";
            EXPECT_GT(ramp.steps.back().lastSwapCharge, 0) << ramp.name;
        }
    }
}

TEST(Swap, UnderMemoryMaxTakesWhatDoesNotFitUpToMemorySwapMax)
{
    ASSERT_EQ(mountedCgroupVersion(), CgroupVersion::v2);
    checkRunsWithSwap(swapCases());
}

TEST(SwapV1, UnderTheLimitTakesWhatDoesNotFitUpToTheMemswLimit)
{
    ASSERT_EQ(mountedCgroupVersion(), CgroupVersion::v1);
    checkRunsWithSwap(swapCases());
}

}  // namespace
}  // namespace memramp_test
