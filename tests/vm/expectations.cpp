/*
 * Turns tab-separated tables of memory charges, limits and recipes into predictions of the step in
 * which a run ends, and writes those predictions as Markdown tables and named figures. Rows come
 * in through readRows, which throws on a malformed file; expectedCharges then picks one charge per
 * step for a kernel, architecture and cgroup version, and endingStep compares them with a limit.
 * The forecasts for swap, Pods and memory.high adjust the limit or the charges and rest on that
 * same comparison. Steps count from 1, with 0 for a run that no step ends, and a negative size
 * stands for no limit. Nothing is cached: each call reads its tables anew. Apart from this,
 * glanceAt and asleepThroughout judge from /proc whether a live process stayed asleep.
 */
#include "expectations.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace memramp_lab {

namespace {

// Splits at tabs and keeps empty cells, so that a row's cell count can be checked against its
// header's. An empty line gives no cells at all.
std::vector<std::string> cellsOf(const std::string& line)
{
    std::vector<std::string> cells;
    std::istringstream parts(line);
    for (std::string cell; std::getline(parts, cell, '\t');)
        cells.push_back(cell);
    // getline reports no empty cell after a final tab: "a" and a tab would give one cell, not two,
    // and a row with an empty last column would be refused.
    if (!line.empty() && line.back() == '\t')
        cells.emplace_back();
    return cells;
}

std::string joined(const std::vector<std::string>& cells)
{
    std::string text;
    for (const std::string& cell : cells)
        text += (text.empty() ? "" : "\t") + cell;
    return text;
}

// Takes exactly two decimals and rounds to the nearest byte, as a hundredth of a MiB is no whole
// number of bytes: "0.01" gives 10486, "100.25" gives 105119744. "100" and "100.5" throw.
std::int64_t parseMebibytes(const std::string& text)
{
    if (!std::regex_match(text, std::regex(R"([0-9]+\.[0-9]{2})")))
        throw std::runtime_error("'" + text + "' is not a number of MiB with two decimals");
    return std::llround(std::stod(text) * mebibyte);
}

std::filesystem::path chargesFile(const std::filesystem::path& data)
{
    return data / "charges.tsv";
}

// The order matters beyond the header check: the readers below take cells by position, row[0] for
// the kernel up to row[4] for the charge.
const std::vector<std::string> chargesHeader{"kernel", "arch", "cgroup", "step", "charge_mib"};

std::string tableRow(const std::vector<std::string>& cells)
{
    std::string row = "|";
    for (const std::string& cell : cells)
        row += " " + cell + " |";
    return row + "\n";
}

// The rule needs one "---|" for the first column and one for each further column, or Markdown does
// not take the lines for a table.
std::string tableHead(const std::string& first, const std::vector<Column>& columns)
{
    std::vector<std::string> names{first};
    std::string rule = "|---|";
    for (const Column& column : columns) {
        names.push_back(column.name());
        rule += "---|";
    }
    return tableRow(names) + rule + "\n";
}

// A size as Kubernetes writes it: "450Mi" or "1Gi".
Limit parseLimit(const std::filesystem::path& file, const std::string& text)
{
    // The whole text has to match, so "450", "1.5Gi" and "450 Mi" throw. "450Mi" becomes 471859200
    // bytes; the text itself is kept as the limit's name.
    std::smatch size;
    if (!std::regex_match(text, size, std::regex(R"((\d+)(Mi|Gi))")))
        throw std::runtime_error(file.string() + ": '" + text + "' is not a size such as 450Mi or 1Gi");
    return {text, std::stoll(size[1]) * (size[2] == "Gi" ? 1024 * mebibyte : mebibyte)};
}

// The rows of a file of two limits, the second of which may instead be one
// of the words given, which stand for the sizes given with them.
std::vector<std::pair<Limit, Limit>> readLimitPairs(const std::filesystem::path& file,
    const std::vector<std::string>& header, const std::vector<Limit>& words)
{
    std::vector<std::pair<Limit, Limit>> pairs;
    for (const auto& row : readRows(file, header)) {
        // The words are looked up before the cell is parsed, since parseLimit would throw on them:
        // even "0" has no unit. Only the second cell may be a word; the first has to be a size.
        const auto word = std::find_if(words.begin(), words.end(), [&](const Limit& known) { return known.name == row[1]; });
        pairs.emplace_back(parseLimit(file, row[0]), word != words.end() ? *word : parseLimit(file, row[1]));
    }
    return pairs;
}

} // namespace

// Gives the rows below the header, each with as many cells as the header, so callers may index
// them by column without a check. The header has to match cell for cell, in order. A blank line
// has no cells and so throws.
Rows readRows(const std::filesystem::path& file, const std::vector<std::string>& header)
{
    std::ifstream input(file);
    if (!input)
        throw std::runtime_error("cannot read " + file.string());
    std::string line;
    if (!std::getline(input, line) || cellsOf(line) != header)
        throw std::runtime_error(file.string() + ": its header is not '" + joined(header) + "'");
    Rows rows;
    // Counts lines of the file, header included, so that the error names the line an editor shows.
    for (int number = 2; std::getline(input, line); ++number) {
        rows.push_back(cellsOf(line));
        if (rows.back().size() != header.size())
            throw std::runtime_error(file.string() + ":" + std::to_string(number) + ": " + std::to_string(rows.back().size())
                + " cells, not " + std::to_string(header.size()));
    }
    return rows;
}

// Gives exactly stepCount charges in bytes, step 1 at index 0. Rows of other columns may stand in
// between, but the column's own steps have to come in order from 1.
std::vector<std::int64_t> expectedCharges(const std::filesystem::path& data, const Column& column)
{
    std::vector<std::int64_t> charges;
    for (const auto& row : readRows(chargesFile(data), chargesHeader)) {
        if (row[0] != column.kernel || row[1] != column.arch || row[2] != column.cgroup)
            continue;
        // The size so far plus one is the step due next, so a repeated, skipped or misplaced step
        // throws here rather than shifting every later charge. The comparison is of text: "01" is
        // refused.
        if (row[3] != std::to_string(charges.size() + 1))
            throw std::runtime_error("the charges of Linux " + column.kernel + ", " + column.name() + " have step '" + row[3]
                + "' where step " + std::to_string(charges.size() + 1) + " belongs");
        charges.push_back(parseMebibytes(row[4]));
    }
    // Catches a column that stops early, and one with no rows in the file, which arrives here with
    // 0 steps.
    if (static_cast<std::int64_t>(charges.size()) != stepCount)
        throw std::runtime_error("the charges of Linux " + column.kernel + ", " + column.name() + " have "
            + std::to_string(charges.size()) + " steps, not " + std::to_string(stepCount));
    return charges;
}

// Lists the kernel's columns once each, in the order they first appear, which becomes the order of
// the tables' columns. A kernel that is not in the file gives an empty list.
std::vector<Column> chargedColumns(const std::filesystem::path& data, const std::string& kernel)
{
    std::vector<Column> columns;
    for (const auto& row : readRows(chargesFile(data), chargesHeader)) {
        const Column column{row[0], row[1], row[2]};
        if (column.kernel == kernel && std::none_of(columns.begin(), columns.end(),
                [&](const Column& known) { return known.name() == column.name(); }))
            columns.push_back(column);
    }
    return columns;
}

std::vector<std::string> chargedKernels(const std::filesystem::path& data)
{
    std::vector<std::string> kernels;
    for (const auto& row : readRows(chargesFile(data), chargesHeader))
        if (std::find(kernels.begin(), kernels.end(), row[0]) == kernels.end())
            kernels.push_back(row[0]);
    return kernels;
}

std::vector<Limit> expectedLimits(const std::filesystem::path& data)
{
    const std::filesystem::path file = data / "limits.tsv";
    std::vector<Limit> limits;
    for (const auto& row : readRows(file, {"limit"}))
        limits.push_back(parseLimit(file, row[0]));
    if (limits.size() != limitCount)
        throw std::runtime_error(file.string() + " has " + std::to_string(limits.size()) + " limits, not "
            + std::to_string(limitCount));
    return limits;
}

// "all" becomes -1, which swapEndingStep takes as swap without a bound, while "0" means no swap,
// leaving the memory limit alone to decide.
std::vector<SwapLimit> expectedSwapLimits(const std::filesystem::path& data)
{
    std::vector<SwapLimit> limits;
    for (const auto& [memory, swap] : readLimitPairs(data / "swap.tsv", {"memory", "swap"}, {{"all", -1}, {"0", 0}}))
        limits.push_back({memory, swap});
    return limits;
}

std::vector<HighMark> expectedHighMarks(const std::filesystem::path& data)
{
    std::vector<HighMark> marks;
    for (const auto& [high, max] : readLimitPairs(data / "memory-high.tsv", {"high", "max"}, {{"none", -1}}))
        marks.push_back({high, max});
    return marks;
}

// The run completes if no charge passes high. Otherwise the first step to pass it decides: with
// charges of 100, 200 and 300 MiB and high at 250, step 3 is killed under a max of 280 but stalls
// under 350 or with no max. A charge equal to max still fits. The step is found from high alone,
// so max is expected to be no lower than high.
HighPrediction highPrediction(const std::vector<std::int64_t>& charges, std::int64_t high, std::int64_t max)
{
    const std::int64_t step = endingStep(charges, high);
    // This has to come before the charge is looked up, as step 0 has no entry.
    if (step == 0)
        return {HighOutcome::completes, 0};
    if (max >= 0 && max < charges[static_cast<std::size_t>(step - 1)])
        return {HighOutcome::killed, step};
    return {HighOutcome::stalls, step};
}

std::string describeHighPrediction(const HighPrediction& prediction)
{
    switch (prediction.outcome) {
    case HighOutcome::killed:
        return "throttled, then the OOM killer ends it during step " + std::to_string(prediction.step);
    case HighOutcome::stalls:
        return "stalls in step " + std::to_string(prediction.step) + ", not killed";
    case HighOutcome::completes:
        break;
    }
    return "completes: exit 0";
}

// Places the mark the given share of the way from request to limit, rounded down to a whole page.
// For request 10000, limit 20000, factor 0.5 and pages of 4096, 15000 becomes 12288. Gives -1, for
// no mark, when request and limit are equal or when rounding leaves nothing above the request:
// with limit 12000, 11000 becomes 8192, below 10000.
std::int64_t memoryQosHigh(std::int64_t request, std::int64_t limit, double throttlingFactor, std::int64_t pageSize)
{
    if (request == limit)
        return -1;
    const double page = static_cast<double>(pageSize);
    const double high = static_cast<double>(request)
        + (static_cast<double>(limit) - static_cast<double>(request)) * throttlingFactor;
    const std::int64_t mark = static_cast<std::int64_t>(std::floor(high / page)) * pageSize;
    return mark > request ? mark : -1;
}

// Memory and swap count as one limit on the charge. Unbounded swap has to be handled first, or its
// -1 would be added as a size and take a byte off the memory limit.
std::int64_t swapEndingStep(const std::vector<std::int64_t>& charges, const SwapLimit& limit)
{
    return limit.swap.bytes < 0 ? 0 : endingStep(charges, limit.memory.bytes + limit.swap.bytes);
}

// The first step whose charge is above the limit, counted from 1, or 0 if none is. A charge equal
// to the limit fits: for charges of 100, 200 and 300, a limit of 200 gives 3 and a limit of 300
// gives 0.
std::int64_t endingStep(const std::vector<std::int64_t>& charges, std::int64_t limit)
{
    for (std::size_t index = 0; index < charges.size(); ++index)
        if (charges[index] > limit)
            return static_cast<std::int64_t>(index) + 1;
    return 0;
}

// Gives the ending at the limit itself, then at the limit lowered and raised by one spread for
// each Pod. Three Pods with a spread of 0.5 MiB move it by 1.5 MiB each way. Where the three
// agree, the spread cannot change the step.
PodsEnding podsEnding(const std::vector<std::int64_t>& charges, std::int64_t pods, std::int64_t bytes, std::int64_t spread)
{
    return {togetherEndingStep(charges, pods, bytes), togetherEndingStep(charges, pods, bytes - pods * spread),
        togetherEndingStep(charges, pods, bytes + pods * spread)};
}

std::string describeEnding(std::int64_t step)
{
    return step == 0 ? "completes: exit 0" : "ends during step " + std::to_string(step);
}

// The most that all processors together may have charged ahead, one batch each. It grows with the
// page size: 64 KiB pages give sixteen times the spread of 4 KiB pages.
std::int64_t chargeSpread(std::int64_t pageSize, std::int64_t processors)
{
    return chargeBatchPages * pageSize * processors;
}

// Reads two files one after the other, so the process may run in between; asleepThroughout
// therefore compares two glances. A process that has gone throws nothing: its state and RssAnon
// keep their initial values, and the scheduler's counts become -1.
ProcessGlance glanceAt(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    ProcessGlance glance;
    std::ifstream status(folder + "/status");
    for (std::string line; std::getline(status, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "State:")
            words >> glance.state;
        else if (key == "RssAnon:" && words >> glance.rssAnon)
            glance.rssAnon *= 1024;
    }
    std::ifstream schedstat(folder + "/schedstat");
    // Time spent waiting for a processor, the second of the three numbers; it is read only to
    // reach the third.
    std::int64_t waited = 0;
    if (!(schedstat >> glance.runNanoseconds >> waited >> glance.timeSlices))
        glance.runNanoseconds = glance.timeSlices = -1;
    return glance;
}

// Two looks that both find state S do not show what happened between them. A process that woke and
// slept again has run, which changes its run time or its count of time slices. The checks against
// negative values keep two failed readings, equal at -1, from passing as sleep.
bool asleepThroughout(const ProcessGlance& before, const ProcessGlance& after)
{
    return before.state == 'S' && after.state == 'S' && before.rssAnon >= 0 && before.rssAnon == after.rssAnon
        && before.runNanoseconds >= 0 && before.runNanoseconds == after.runNanoseconds
        && before.timeSlices == after.timeSlices;
}

std::vector<PlannedRun> limitRuns(const std::vector<std::int64_t>& charges, const std::vector<Limit>& limits)
{
    std::vector<PlannedRun> runs;
    for (const Limit& limit : limits)
        runs.push_back({limit.name, limit.bytes, endingStep(charges, limit.bytes)});
    return runs;
}

// Plans two runs around the charges of steps 1, 5 and the last: one with just enough room for the
// step, one just short of it. For a charge of 501.30 MiB and a spread of 0.5, the limits are 502
// MiB, which ends step 6, and 500.30 MiB, which ends step 5. The spread plus the rounding has to
// stay well below what one step adds, or the roomy limit would let the next step through too. The
// charges need all stepCount entries.
std::vector<PlannedRun> edgeRuns(const std::vector<std::int64_t>& charges, std::int64_t spread)
{
    // At least 1 MiB, also where the spread is smaller: a spread of 0.5 MiB gives 1 MiB, one of 8
    // MiB gives 8.
    const std::int64_t below = std::max(mebibyte, spread);
    std::vector<PlannedRun> runs;
    for (const std::int64_t step : {std::int64_t{1}, std::int64_t{5}, stepCount}) {
        const std::int64_t charge = charges[static_cast<std::size_t>(step - 1)];
        // The kernel charges each processor's pages a batch ahead. Near the
        // limit it hands another processor's batch back only when that
        // processor next runs, which a busy machine may hold off until the
        // run is killed: so the step completes under a limit with room for
        // a spread beyond its charge.
        const std::int64_t roomy = (charge + spread + mebibyte - 1) / mebibyte * mebibyte;
        const std::string of = "step " + std::to_string(step) + "'s charge";
        // No step follows the last, so with room for it the run completes, which is 0.
        runs.push_back({chargeCell(spread) + " above " + of + ", rounded up", roomy, step == stepCount ? 0 : step + 1});
        runs.push_back({chargeCell(below) + " below " + of, charge - below, step});
    }
    return runs;
}

namespace {

const std::vector<std::string> recipesHeader{"recipe", "memory_limit", "memory_request", "cpu_limit_millicores",
    "restart_policy", "autoscaler_target_percent", "autoscaler_max_replicas"};

std::vector<std::string> recipeRow(const std::filesystem::path& recipes, const std::string& recipe)
{
    for (const auto& row : readRows(recipes, recipesHeader))
        if (row[0] == recipe)
            return row;
    throw std::runtime_error(recipes.string() + " has no recipe " + recipe);
}

} // namespace

// The table holds plain byte counts: stoll stops at the first character that is no digit and would
// read "128Mi" as 128. A "-" marks a value the recipe does not set.
RecipeMemory recipeMemory(const std::filesystem::path& recipes, const std::string& recipe)
{
    const std::vector<std::string> row = recipeRow(recipes, recipe);
    if (row[1] == "-")
        throw std::runtime_error(recipes.string() + ": " + recipe + " has no memory limit");
    if (row[2] == "-")
        throw std::runtime_error(recipes.string() + ": " + recipe + " has no memory request");
    return {std::stoll(row[1]), std::stoll(row[2])};
}

// Only the target is checked for "-". A row with a target also needs its replica count, as stoll
// throws on a "-" there.
RecipeAutoscaler recipeAutoscaler(const std::filesystem::path& recipes, const std::string& recipe)
{
    const std::vector<std::string> row = recipeRow(recipes, recipe);
    if (row[5] == "-")
        throw std::runtime_error(recipes.string() + ": " + recipe + " has no autoscaler");
    return {std::stoll(row[5]), std::stoll(row[6])};
}

// The first step whose blocks pass the target by more than the tolerance. With a request of 250
// MiB and a target of 80%, the target is 200 MiB: step 2 stands at 1.0 and changes nothing, step 3
// at 1.5 is the answer. It counts whole blocks, not charges, and does not stop at stepCount, so a
// large request can give a step beyond the schedule.
std::int64_t autoscalerRiseStep(std::int64_t requestBytes, std::int64_t targetPercent)
{
    constexpr double tolerance = 0.1;
    std::int64_t step = 1;
    while (static_cast<double>(step * blockBytes) * 100 / static_cast<double>(requestBytes * targetPercent) <= 1 + tolerance)
        ++step;
    return step;
}

// Follows the boot named "cluster" to the guest with its release and architecture, and takes the
// kernel from that guest's version.
Column clusterColumn(const std::filesystem::path& data)
{
    const std::vector<std::string> boots{"boot", "arch", "releases", "processors", "memory", "timeout", "seconds",
        "threads", "setup", "swap", "disks", "checks", "runs"};
    for (const auto& boot : readRows(data / "boots.tsv", boots)) {
        if (boot[0] != "cluster")
            continue;
        for (const auto& guest : readRows(data / "guests.tsv", {"release", "arch", "kernel", "version"}))
            if (guest[0] == boot[2] && guest[1] == boot[1])
                return {guest[3].substr(0, guest[3].find('.', guest[3].find('.') + 1)), boot[1], "v2"};
    }
    throw std::runtime_error("the registry of boots has no cluster on a guest of the registry of guests");
}

// Treats the Pods as stepping together, each holding the same charge. Three Pods at 100, 200 and
// 300 MiB hold 300, 600 and 900, so a limit of 750 MiB gives step 3.
std::int64_t togetherEndingStep(const std::vector<std::int64_t>& charges, std::int64_t pods, std::int64_t limit)
{
    std::vector<std::int64_t> together;
    for (const std::int64_t charge : charges)
        together.push_back(pods * charge);
    return endingStep(together, limit);
}

// What the score adjustment leaves of 1000, and that share of the cgroup's memory in whole MiB: an
// adjustment of 900 leaves 100 thousandths, which of 1024 MiB is 102.4, rounded to 102.
OomMargin oomScoreMargin(std::int64_t scoreAdj, std::int64_t cgroupBytes)
{
    const std::int64_t thousandths = 1000 - scoreAdj;
    return {thousandths, std::llround(static_cast<double>(thousandths) * static_cast<double>(cgroupBytes) / 1000 / mebibyte)};
}

namespace {

// A size in MiB as the documents write a spread: "0.5", "8".
std::string mebibytesFigure(std::int64_t bytes)
{
    // A stream's default format drops trailing zeros, which "%.2f" would keep.
    std::ostringstream text;
    text << static_cast<double>(bytes) / mebibyte;
    return text.str();
}

// A charge in MiB with two decimals, as the lessons' prose writes it: "501.30".
std::string chargeFigure(std::int64_t bytes)
{
    char number[32];
    std::snprintf(number, sizeof number, "%.2f", static_cast<double>(bytes) / mebibyte);
    return number;
}

} // namespace

// Works out the documents' numbers with the same functions that predict the runs, so a change in
// the tables or recipes changes both.
std::vector<Figure> documentFigures(const std::filesystem::path& data, const std::filesystem::path& recipes)
{
    constexpr std::int64_t smallPage = 4096;
    constexpr std::int64_t largePage = 65536;
    constexpr std::int64_t guestProcessors = 2;
    // A shell reports a program ended by a signal as 128 plus the signal's number, here 143.
    std::vector<Figure> figures{{"sigterm-status", std::to_string(128 + SIGTERM)},
        {"charge-batch", std::to_string(chargeBatchPages)},
        {"counting-batch", std::to_string(countingBatchPages)},
        {"guest-spread", mebibytesFigure(chargeSpread(smallPage, guestProcessors))},
        {"guest-spread-large-pages", mebibytesFigure(chargeSpread(largePage, guestProcessors))}};
    const std::vector<std::int64_t> charges = expectedCharges(data, clusterColumn(data));
    const RecipeMemory memory = recipeMemory(recipes, "deployment-hpa.yaml");
    const RecipeAutoscaler autoscaler = recipeAutoscaler(recipes, "deployment-hpa.yaml");
    figures.push_back({"steps", std::to_string(stepCount)});
    for (std::int64_t step = 1; step <= stepCount; ++step) {
        const std::string line = memramp_harness::progressLine(step);
        // Leaves out the line's last character, its line break, so that the text can stand within
        // a sentence.
        figures.push_back({"progress-line-" + std::to_string(step), line.substr(0, line.size() - 1)});
    }
    figures.push_back({"autoscaler-request", std::to_string(memory.request / mebibyte) + "Mi"});
    figures.push_back({"autoscaler-target", std::to_string(autoscaler.targetPercent) + "%"});
    figures.push_back({"autoscaler-target-memory",
        std::to_string(memory.request * autoscaler.targetPercent / 100 / mebibyte) + "Mi"});
    figures.push_back({"autoscaler-max-replicas", std::to_string(autoscaler.maxReplicas)});
    const std::int64_t rise = autoscalerRiseStep(memory.request, autoscaler.targetPercent);
    figures.push_back({"autoscaler-rise", std::to_string(rise)});
    figures.push_back({"autoscaler-before-rise", std::to_string(rise - 1)});
    for (std::size_t step = 1; step <= charges.size(); ++step) {
        // Whole percent, rounded down: a charge of 501.30 MiB against a request of 250 MiB is
        // 200.52% and is written "200%". This uses the charge, while the rise above is worked out
        // from the blocks alone.
        figures.push_back({"autoscaler-utilisation-" + std::to_string(step),
            std::to_string(charges[step - 1] * 100 / memory.request) + "%"});
        figures.push_back({"cluster-charge-" + std::to_string(step), chargeFigure(charges[step - 1])});
    }
    return figures;
}

std::vector<Figure> togetherFigures(const std::filesystem::path& data, std::int64_t pods, std::int64_t limit)
{
    const std::vector<std::int64_t> charges = expectedCharges(data, clusterColumn(data));
    const std::int64_t step = togetherEndingStep(charges, pods, limit);
    // The figures include the step before the ending one, so an ending in step 1 has nothing to
    // show and would index before the first charge.
    if (step < 2)
        throw std::runtime_error(std::to_string(pods) + " Pods pass " + std::to_string(limit) + " bytes "
            + (step == 0 ? "at no step" : "in their first step"));
    const auto held = [&](std::int64_t at) {
        return std::to_string(std::llround(static_cast<double>(pods * charges[static_cast<std::size_t>(at - 1)]) / mebibyte));
    };
    return {{"step", std::to_string(step)}, {"step-before", std::to_string(step - 1)}, {"held-before", held(step - 1)},
        {"held", held(step)}};
}

std::vector<Figure> swapFigures(const std::filesystem::path& data, std::int64_t memory, std::int64_t swap)
{
    const std::vector<std::int64_t> charges = expectedCharges(data, clusterColumn(data));
    const std::int64_t step = swapEndingStep(charges, {{"memory", memory}, {"swap", swap}});
    // Unbounded swap gives step 0 and throws here, so the sum of memory and swap below never
    // includes a -1.
    if (step < 2)
        throw std::runtime_error("memory " + std::to_string(memory) + " and swap " + std::to_string(swap) + " bytes run out "
            + (step == 0 ? "at no step" : "in the first step"));
    return {{"step", std::to_string(step)}, {"step-before", std::to_string(step - 1)},
        {"together", chargeFigure(memory + swap)}, {"charge-before", chargeFigure(charges[static_cast<std::size_t>(step - 2)])},
        {"charge", chargeFigure(charges[static_cast<std::size_t>(step - 1)])}};
}

std::string chargeCell(std::int64_t bytes)
{
    char number[32];
    std::snprintf(number, sizeof number, "%.2f", static_cast<double>(bytes) / mebibyte);
    const std::string digits = number;
    const std::size_t whole = digits.find('.');
    std::string text;
    for (std::size_t at = 0; at < digits.size(); ++at) {
        if (at > 0 && at < whole && (whole - at) % 3 == 0)
            text.push_back(',');
        text.push_back(digits[at]);
    }
    return text + " MiB";
}

std::string chargesTable(const std::filesystem::path& data, const std::string& kernel)
{
    const std::vector<Column> columns = chargedColumns(data, kernel);
    std::vector<std::vector<std::int64_t>> charges;
    for (const Column& column : columns)
        charges.push_back(expectedCharges(data, column));
    std::string table = tableHead("Held after step (Linux " + kernel + ")", columns);
    // Turns the columns into rows, one for each step. The index needs no check, as expectedCharges
    // throws unless it has stepCount charges.
    for (std::size_t step = 0; step < static_cast<std::size_t>(stepCount); ++step) {
        std::vector<std::string> cells{std::to_string(step + 1)};
        for (const auto& column : charges)
            cells.push_back(chargeCell(column[step]));
        table += tableRow(cells);
    }
    return table;
}

std::string swapTable(const std::filesystem::path& data)
{
    // The order has to match the headings written out in the next line, as nothing else ties a
    // cell to its heading.
    const std::vector<Column> columns{{"6.1", "amd64", "v2"}, {"6.1", "amd64", "v1"}};
    std::string table = "| Memory, swap | cgroup v2 | cgroup v1 |\n|---|---|---|\n";
    for (const SwapLimit& limit : expectedSwapLimits(data)) {
        const std::string memory = std::to_string(limit.memory.bytes / mebibyte) + " MiB";
        const std::string swap = limit.swap.bytes < 0 ? "as much swap as there is"
            : limit.swap.bytes == 0                  ? "no swap"
                                                     : std::to_string(limit.swap.bytes / mebibyte) + " MiB of swap";
        std::vector<std::string> cells{memory + ", " + swap};
        for (const Column& column : columns)
            cells.push_back(describeEnding(swapEndingStep(expectedCharges(data, column), limit)));
        table += tableRow(cells);
    }
    return table;
}

std::string highTable(const std::filesystem::path& data)
{
    const std::vector<std::int64_t> charges = expectedCharges(data, {"6.1", "amd64", "v2"});
    std::string table = "| `memory.high` | `memory.max` | What the run does |\n|---|---|---|\n";
    for (const HighMark& mark : expectedHighMarks(data)) {
        const std::string max = mark.max.bytes < 0 ? "none" : std::to_string(mark.max.bytes / mebibyte) + " MiB";
        table += tableRow({std::to_string(mark.high.bytes / mebibyte) + " MiB", max,
            describeHighPrediction(highPrediction(charges, mark.high.bytes, mark.max.bytes))});
    }
    return table;
}

std::string limitsTable(const std::filesystem::path& data, const std::string& kernel)
{
    const std::vector<Column> columns = chargedColumns(data, kernel);
    std::string table = tableHead("Limit (Linux " + kernel + ")", columns);
    for (const Limit& limit : expectedLimits(data)) {
        std::vector<std::string> cells{limit.name};
        for (const Column& column : columns)
            cells.push_back(describeEnding(endingStep(expectedCharges(data, column), limit.bytes)));
        table += tableRow(cells);
    }
    return table;
}

} // namespace memramp_lab
