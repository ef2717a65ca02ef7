// memramp under a guest's own kernel: where memory limits end the run, strict overcommit, huge pages, the OOM killer.
#include "memramp_run.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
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
std::int64_t keyedValue(const fs::path& path, const std::string& key)
{
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name;
        std::int64_t value = 0;
        if (words >> name >> value && (name == key || name == key + ":"))
            return value;
    }
    return -1;
}

std::int64_t memoryInfo(const std::string& key)
{
    return keyedValue("/proc/meminfo", key) * 1024;
}

std::string mebibytes(std::int64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / mebibyte);
    return text;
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

// This guest's column in the documented table, as "amd64, cgroup v2".
std::string tableColumn()
{
    return std::string(MEMRAMP_GUEST_ARCH) + (mountedCgroupVersion() == CgroupVersion::v1 ? ", cgroup v1" : ", cgroup v2");
}

// A cgroup of its own for one run, removed again at the end of the test.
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
        if (rmdir(path_.c_str()) != 0)
            ADD_FAILURE() << "cannot remove the cgroup " << path_;
    }
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    const fs::path& path() const { return path_; }

    // A limit on its memory, with no swap beyond it.
    void limit(std::int64_t bytes) const
    {
        if (version_ == CgroupVersion::v2) {
            writeFile(path_ / "memory.max", std::to_string(bytes));
            writeFile(path_ / "memory.swap.max", "0");
        } else {
            writeFile(path_ / "memory.limit_in_bytes", std::to_string(bytes));
        }
    }

    // What the kernel charges to it now.
    std::int64_t charge() const
    {
        return std::stoll(readFile(path_ / (version_ == CgroupVersion::v2 ? "memory.current" : "memory.usage_in_bytes")));
    }

    // The kernel's own record of the OOM killer's acts in this cgroup.
    std::int64_t oomKills() const
    {
        return keyedValue(path_ / (version_ == CgroupVersion::v2 ? "memory.events" : "memory.oom_control"), "oom_kill");
    }

    // How often a charge hit the limit; v1 counts it (memory.failcnt), v2 does not.
    std::optional<std::int64_t> limitHits() const
    {
        if (version_ == CgroupVersion::v2)
            return std::nullopt;
        return std::stoll(readFile(path_ / "memory.failcnt"));
    }

private:
    CgroupVersion version_;
    fs::path path_;
};

// What one run of the short-pause build showed, step by step.
struct Ramp {
    std::vector<std::string> lines;
    std::optional<int> status;
    // For each step begun, index 0 for step 1, as seen in its pause once its
    // block was resident: the highest charge and RssAnon, and AnonHugePages
    // as the pause began.
    std::vector<std::int64_t> highestCharge;
    std::vector<std::int64_t> highestRssAnon;
    std::vector<std::int64_t> anonHugePages;

    std::int64_t stepsBegun() const { return static_cast<std::int64_t>(lines.size()); }
    bool linesAsAnnounced() const
    {
        for (std::size_t index = 0; index < lines.size(); ++index)
            if (lines[index] != progressLine(static_cast<std::int64_t>(index) + 1))
                return false;
        return true;
    }
};

std::int64_t anonHugePages(pid_t pid)
{
    try {
        return keyedValue("/proc/" + std::to_string(pid) + "/smaps_rollup", "AnonHugePages") * 1024;
    } catch (const std::runtime_error&) {
        return 0;
    }
}

// Runs the short-pause build, in the cgroup when one is given, until it
// ends. Once a step's block is resident, it samples the process every few
// milliseconds through the step's pause: the charge, RssAnon, and once a
// step, when asked, AnonHugePages (which walks all its pages).
Ramp runRamp(const MemoryCgroup* cgroup, bool withHugePages = false)
{
    Launch launch = shortPauseRun();
    if (cgroup)
        launch.cgroup = cgroup->path();
    Child child(launch);
    Ramp ramp;
    bool hugePagesRead = false;
    const auto deadline = Clock::now() + stepCount * (shortPause + patience);
    while (Clock::now() < deadline) {
        if (const auto line = child.readLine(5ms)) {
            ramp.lines.push_back(line->text);
            ramp.highestCharge.push_back(0);
            ramp.highestRssAnon.push_back(0);
            ramp.anonHugePages.push_back(0);
            hugePagesRead = false;
            continue;
        }
        if (child.outputEnded())
            break;
        const std::int64_t rssAnon = child.status().rssAnonBytes;
        if (ramp.lines.empty() || rssAnon < rssAnonOnceFilled(ramp.stepsBegun()))
            continue;
        const std::int64_t charge = cgroup ? cgroup->charge() : 0;
        // The next step may have begun to fill before its line is read here:
        // memory held steady across both readings belongs to this step alone.
        if (child.status().rssAnonBytes != rssAnon)
            continue;
        ramp.highestRssAnon.back() = std::max(ramp.highestRssAnon.back(), rssAnon);
        ramp.highestCharge.back() = std::max(ramp.highestCharge.back(), charge);
        if (withHugePages && !hugePagesRead) {
            ramp.anonHugePages.back() = anonHugePages(child.pid());
            hugePagesRead = true;
        }
    }
    ramp.status = child.waitForExit(patience);
    return ramp;
}

// The step during which a limit ends the run, by the highest charge measured
// in each step: the first step whose charge is over it. None (0) if the run
// fits in it.
std::int64_t predictedEndingStep(const std::vector<std::int64_t>& highestCharge, std::int64_t limit)
{
    for (std::size_t index = 0; index < highestCharge.size(); ++index)
        if (highestCharge[index] > limit)
            return static_cast<std::int64_t>(index) + 1;
    return 0;
}

std::string describeEnding(std::int64_t step)
{
    return step == 0 ? "completes: exit 0" : "ends during step " + std::to_string(step);
}

// Whether the run ended as a limit that ends it during the given step (0: none) must end it.
testing::AssertionResult endedAsPredicted(const Ramp& ramp, std::int64_t endingStep)
{
    const std::int64_t linesExpected = endingStep == 0 ? stepCount : endingStep;
    if (!ramp.linesAsAnnounced())
        return testing::AssertionFailure() << "its lines were not the announced ones";
    if (ramp.stepsBegun() != linesExpected)
        return testing::AssertionFailure() << "it printed " << ramp.stepsBegun() << " lines, not " << linesExpected;
    return endingStep == 0 ? exitedWith(ramp.status, 0) : killedBy(ramp.status, SIGKILL);
}

// The charge in each step of a run with no limit, measured once for this guest.
const Ramp& unlimitedRamp()
{
    static const Ramp ramp = [] {
        MemoryCgroup cgroup;
        Ramp measured = runRamp(&cgroup);
        std::cout << "[ CHARGE   ] " << tableColumn() << ", no limit:";
        for (std::size_t index = 0; index < measured.highestCharge.size(); ++index)
            std::cout << " step " << index + 1 << " " << mebibytes(measured.highestCharge[index]) << ";";
        std::cout << " " << describeWaitStatus(measured.status.value_or(-1)) << "\n";
        return measured;
    }();
    return ramp;
}

// Runs the short-pause build in a cgroup under the limit, reports what ended
// it, and checks the kernel's own record against the ending expected.
void runUnderLimit(std::int64_t limit, std::int64_t endingStep, const std::string& name)
{
    MemoryCgroup cgroup;
    cgroup.limit(limit);
    const Ramp ramp = runRamp(&cgroup);
    const std::int64_t kills = cgroup.oomKills();
    const auto hits = cgroup.limitHits();
    std::cout << "[ LIMIT    ] " << tableColumn() << ", " << name << " (" << limit << " bytes): "
              << ramp.stepsBegun() << " lines, " << describeWaitStatus(ramp.status.value_or(-1))
              << "; oom_kill " << kills << (hits ? "; failcnt " + std::to_string(*hits) : "") << "\n";
    EXPECT_TRUE(endedAsPredicted(ramp, endingStep)) << name << ", which " << describeEnding(endingStep);
    EXPECT_EQ(kills, endingStep == 0 ? 0 : 1) << name;
    if (hits && endingStep != 0) {
        EXPECT_GT(*hits, 0) << name;
    }
}

// The kernel charges a cgroup ahead, in batches of up to 64 pages for each
// processor. Beyond that, in two runs on Linux 6.1, the charge of one step
// rose 1.5 MiB over a block while memramp's memory held steady, and the
// next step's rose a MiB less.
constexpr std::int64_t chargeTolerance = 2 * mebibyte;

TEST(Limits, ChargeGrowsByOneBlockAStepWithNoLimit)
{
    const Ramp& ramp = unlimitedRamp();
    ASSERT_TRUE(endedAsPredicted(ramp, 0));
    std::int64_t previous = 0;
    for (std::size_t index = 0; index < ramp.highestCharge.size(); ++index) {
        // Each block brings its page tables, some 200 KiB, and the first step the program itself.
        const std::int64_t growth = ramp.highestCharge[index] - previous;
        EXPECT_GE(growth, blockBytes - chargeTolerance) << "step " << index + 1;
        EXPECT_LE(growth, blockBytes + (index == 0 ? baseMemoryAllowance : chargeTolerance)) << "step " << index + 1;
        previous = ramp.highestCharge[index];
    }
}

// A row of the documented table of limits: a limit and the step it ends the
// run at in this guest's column, or why the row could not be read.
struct DocumentedLimit {
    std::string limit;
    std::int64_t bytes = 0;
    std::int64_t endingStep = 0;
    std::string problem;
    friend void PrintTo(const DocumentedLimit& row, std::ostream* out) { *out << row.limit; }
};

std::vector<std::string> tableCells(const std::string& row)
{
    std::vector<std::string> cells;
    std::istringstream parts(row.substr(row.find('|') + 1));
    for (std::string cell; std::getline(parts, cell, '|');) {
        cell.erase(0, cell.find_first_not_of(' '));
        cell.erase(cell.find_last_not_of(' ') + 1);
        cells.push_back(cell);
    }
    return cells;
}

// The table in the Kubernetes page whose header begins "| Limit |" and has this guest's column.
std::vector<DocumentedLimit> documentedLimits()
{
    std::vector<DocumentedLimit> rows;
    std::istringstream page;
    try {
        page.str(readFile(MEMRAMP_LIMITS_TABLE));
    } catch (const std::runtime_error& error) {
        return {DocumentedLimit{"unread", 0, 0, error.what()}};
    }
    const std::regex limitPattern(R"(^(\d+)(Mi|Gi)$)");
    const std::regex endingPattern(R"(^ends during step (\d+)$|^completes: exit 0$)");
    std::ptrdiff_t column = -1;
    for (std::string line; std::getline(page, line);) {
        const auto cells = tableCells(line);
        if (column < 0) {
            const auto found = std::find(cells.begin(), cells.end(), tableColumn());
            if (line.starts_with("| Limit |") && found != cells.end())
                column = found - cells.begin();
            continue;
        }
        if (!line.starts_with("|"))
            break;
        if (line.starts_with("|---"))
            continue;
        std::smatch limit;
        std::smatch ending;
        DocumentedLimit row;
        row.limit = cells[0];
        if (static_cast<std::ptrdiff_t>(cells.size()) <= column || !std::regex_match(cells[0], limit, limitPattern)
            || !std::regex_match(cells[static_cast<std::size_t>(column)], ending, endingPattern)) {
            row.problem = "cannot read the row '" + line + "'";
        } else {
            row.bytes = std::stoll(limit[1]) * (limit[2] == "Gi" ? 1024 * mebibyte : mebibyte);
            row.endingStep = ending[1].matched ? std::stoll(ending[1]) : 0;
        }
        rows.push_back(row);
    }
    if (rows.empty())
        return {DocumentedLimit{"none", 0, 0, "no table with the column '" + tableColumn() + "' in " MEMRAMP_LIMITS_TABLE}};
    return rows;
}

class DocumentedLimits : public testing::TestWithParam<DocumentedLimit> {};

TEST_P(DocumentedLimits, EndTheRunWhereTheMeasuredChargePredicts)
{
    const DocumentedLimit& row = GetParam();
    ASSERT_TRUE(row.problem.empty()) << row.problem;
    const Ramp& unlimited = unlimitedRamp();
    ASSERT_TRUE(endedAsPredicted(unlimited, 0)) << "the run with no limit";

    const std::int64_t predicted = predictedEndingStep(unlimited.highestCharge, row.bytes);
    EXPECT_EQ(predicted, row.endingStep) << "the table says " << row.limit << " " << describeEnding(row.endingStep)
                                         << ", the measured charge says it " << describeEnding(predicted);
    runUnderLimit(row.bytes, predicted, row.limit);
}

INSTANTIATE_TEST_SUITE_P(Table, DocumentedLimits, testing::ValuesIn(documentedLimits()),
    [](const auto& info) { return info.param.limit; });

// At the highest charge measured in a step, rounded up to the next MiB, the
// step completes; a MiB below that charge, the run ends during the step.
class Edges : public testing::TestWithParam<std::int64_t> {};

TEST_P(Edges, OfTheStepLieAtItsMeasuredCharge)
{
    const std::int64_t step = GetParam();
    const Ramp& unlimited = unlimitedRamp();
    ASSERT_TRUE(endedAsPredicted(unlimited, 0)) << "the run with no limit";
    const std::int64_t charge = unlimited.highestCharge[static_cast<std::size_t>(step - 1)];

    const std::int64_t roomy = (charge + mebibyte - 1) / mebibyte * mebibyte;
    runUnderLimit(roomy, step == stepCount ? 0 : step + 1, "step " + std::to_string(step) + "'s charge rounded up");
    runUnderLimit(charge - mebibyte, step, "1 MiB below step " + std::to_string(step) + "'s charge");
}

INSTANTIATE_TEST_SUITE_P(Steps, Edges, testing::Values(1, 5, 10),
    [](const auto& info) { return "Step" + std::to_string(info.param); });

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

TEST(HugePages, AlwaysOnLeaveTheMemoryHeldAsAnnouncedAndTheStepsAsDocumented)
{
    const KernelSetting enabled("/sys/kernel/mm/transparent_hugepage/enabled");
    enabled.set("always");
    ASSERT_EQ(enabled.currentValue(), "always");

    MemoryCgroup cgroup;
    const Ramp ramp = runRamp(&cgroup, true);
    ASSERT_TRUE(endedAsPredicted(ramp, 0));
    std::cout << "[ HUGE     ] " << tableColumn() << ", transparent huge pages always:";
    for (std::int64_t step = 1; step <= stepCount; ++step) {
        const auto index = static_cast<std::size_t>(step - 1);
        EXPECT_GE(ramp.highestRssAnon[index], rssAnonOnceFilled(step)) << "step " << step;
        EXPECT_LE(ramp.highestRssAnon[index], step * blockBytes + baseMemoryAllowance) << "step " << step;
        std::cout << " step " << step << " RssAnon " << mebibytes(ramp.highestRssAnon[index]) << ", AnonHugePages "
                  << mebibytes(ramp.anonHugePages[index]) << ", charge " << mebibytes(ramp.highestCharge[index])
                  << ";";
    }
    std::cout << "\n";
    EXPECT_GT(ramp.anonHugePages.back(), 0) << "no block was mapped in huge pages";

    for (const DocumentedLimit& row : documentedLimits()) {
        ASSERT_TRUE(row.problem.empty()) << row.problem;
        const std::int64_t predicted = predictedEndingStep(ramp.highestCharge, row.bytes);
        EXPECT_EQ(predicted, row.endingStep)
            << row.limit << ": with huge pages the measured charge says it " << describeEnding(predicted);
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
    const std::int64_t killsBefore = keyedValue("/proc/vmstat", "oom_kill");

    const Ramp ramp = runRamp(nullptr);
    const std::int64_t kills = keyedValue("/proc/vmstat", "oom_kill") - killsBefore;
    std::cout << "[ OOM      ] " << ramp.stepsBegun() << " lines, " << describeWaitStatus(ramp.status.value_or(-1))
              << "; oom_kill " << kills << "; MemAvailable after " << mebibytes(memoryInfo("MemAvailable")) << "\n";
    EXPECT_TRUE(endedAsPredicted(ramp, blocksThatFit + 1));
    EXPECT_EQ(kills, 1);
}

}  // namespace
}  // namespace memramp_test
