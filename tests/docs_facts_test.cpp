// The facts of the documents' captured outputs and of the figures in their
// prose, held to the lab's data and to the code that the lab's checks use:
// a block or a figure changed by hand, or data changed without them, fails.
#include "expectations.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace memramp_lab;

const std::filesystem::path source = MEMRAMP_SOURCE_DIR;
const std::filesystem::path data = MEMRAMP_EXPECTED_DIR;
const std::filesystem::path recipes = MEMRAMP_RECIPES_TSV;

std::string textOf(const std::filesystem::path& file)
{
    std::ifstream input(file);
    return {std::istreambuf_iterator<char>(input), {}};
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> wordsOf(const std::string& line)
{
    std::istringstream input(line);
    return {std::istream_iterator<std::string>(input), {}};
}

// The part of a page under a heading, up to the next heading of its level.
std::string section(const std::string& page, const std::string& heading)
{
    const std::size_t start = page.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return "";
    const std::size_t end = page.find("\n## ", start + heading.size() + 2);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The blocks of output of a part of a page, as the page shows them: its
// fenced blocks without an info string, each without its fences.
std::vector<std::string> outputBlocks(const std::string& part)
{
    std::vector<std::string> blocks;
    std::string fence;
    for (const std::string& line : linesOf(part)) {
        if (line.starts_with("```") && fence.empty()) {
            fence = line;
            if (fence == "```")
                blocks.emplace_back();
        } else if (line.starts_with("```")) {
            fence.clear();
        } else if (fence == "```") {
            blocks.back() += line + "\n";
        }
    }
    return blocks;
}

// The value after a key in a block of kubectl describe: "Exit Code:     137".
std::string described(const std::string& block, const std::string& key)
{
    for (const std::string& line : linesOf(block)) {
        const std::vector<std::string> words = wordsOf(line);
        const std::vector<std::string> keyWords = wordsOf(key);
        if (words.size() > keyWords.size() && std::equal(keyWords.begin(), keyWords.end(), words.begin()))
            return words[keyWords.size()];
    }
    return "";
}

// The cell of a column, by its header, in each row of a block of kubectl
// get: what lies under the header, up to the next header.
std::vector<std::string> column(const std::string& block, const std::string& name)
{
    const std::vector<std::string> lines = linesOf(block);
    if (lines.empty())
        return {};
    const std::size_t start = lines[0].find(name);
    if (start == std::string::npos)
        return {};
    const std::size_t end = lines[0].find_first_not_of(' ', lines[0].find(' ', start));
    std::vector<std::string> cells;
    for (std::size_t index = 1; index < lines.size(); ++index) {
        const std::string cell = lines[index].size() > start ? lines[index].substr(start, end - start) : "";
        const std::size_t first = cell.find_first_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
    }
    return cells;
}

std::string announcedUpTo(std::int64_t step)
{
    std::string lines;
    for (std::int64_t index = 1; index <= step; ++index)
        lines += "Allocating " + std::to_string(index * 100) + "Mb memory\n";
    return lines;
}

// The lab's record of what the cluster showed: its row of runtimes.tsv.
struct ClusterOutcome {
    std::string runtime;
    std::int64_t stop = 0;
    std::int64_t limitLines = 0;
    std::int64_t limitStatus = 0;
    std::string oomReason;
};

ClusterOutcome clusterOutcome()
{
    const std::vector<std::string> header{"runtime", "debian", "load", "stop", "limit_lines", "limit_status", "oom_field",
        "oom_value", "reader_gone_status", "reader_gone_container", "interrupt"};
    for (const auto& row : readRows(data / "runtimes.tsv", header))
        if (row[0].starts_with("Kubernetes "))
            return {row[0], std::stoll(row[3]), std::stoll(row[4]), std::stoll(row[5]), row[7]};
    throw std::runtime_error("runtimes.tsv has no row of the cluster");
}

// The charges of the cluster's guest: the kernel series and architecture of
// the release that the registry of boots boots the cluster on, cgroup v2.
std::vector<std::int64_t> clusterCharges()
{
    const std::vector<std::string> boots{"boot", "arch", "releases", "processors", "memory", "timeout", "seconds",
        "threads", "setup", "swap", "disks", "checks"};
    for (const auto& boot : readRows(data / "boots.tsv", boots)) {
        if (boot[0] != "cluster")
            continue;
        for (const auto& guest : readRows(data / "guests.tsv", {"release", "arch", "kernel", "version"}))
            if (guest[0] == boot[2] && guest[1] == boot[1]) {
                const std::string series = guest[3].substr(0, guest[3].find('.', guest[3].find('.') + 1));
                return expectedCharges(data, {series, boot[1], "v2"});
            }
    }
    throw std::runtime_error("the registry of boots has no cluster on a guest of the registry of guests");
}

// A lesson's page, as docs/generate-lessons writes it from the lesson's
// template, data and capture.
std::string lessonPage(const std::string& folder)
{
    const std::filesystem::path page = source / "docs" / "kubernetes" / (folder + ".md");
    if (!std::filesystem::exists(page))
        throw std::runtime_error(page.string() + " is not there: docs/generate-lessons writes it");
    return textOf(page);
}

const std::string labPage = textOf(source / "docs" / "lab.md");

TEST(DocumentedOutputs, TheOomPodEndsAsTheLabsClusterShowed)
{
    const ClusterOutcome outcome = clusterOutcome();
    const std::vector<std::string> blocks = outputBlocks(lessonPage("oom-pod"));
    ASSERT_EQ(blocks.size(), 3u) << "kubectl get pods -w, describe and logs";
    EXPECT_EQ(column(blocks[0], "STATUS").back(), outcome.oomReason) << blocks[0];
    EXPECT_EQ(described(blocks[1], "Reason:"), outcome.oomReason) << blocks[1];
    EXPECT_EQ(described(blocks[1], "Exit Code:"), std::to_string(outcome.limitStatus)) << blocks[1];
    EXPECT_EQ(blocks[2], announcedUpTo(outcome.limitLines));
}

TEST(DocumentedOutputs, TheJobCompletesItsRamp)
{
    const std::string part = lessonPage("job");
    const std::vector<std::string> blocks = outputBlocks(part);
    ASSERT_EQ(blocks.size(), 2u) << "kubectl get pods -w and get job";
    EXPECT_EQ(column(blocks[0], "STATUS").back(), "Completed") << blocks[0];
    EXPECT_EQ(column(blocks[1], "STATUS").back(), "Complete") << blocks[1];
    EXPECT_EQ(column(blocks[1], "COMPLETIONS").back(), "1/1") << blocks[1];
    EXPECT_NE(part.find("`Reason:\nCompleted` and `Exit Code: 0`"), std::string::npos);
    EXPECT_NE(part.find("up to `Allocating " + std::to_string(stepCount * 100) + "Mb memory`"), std::string::npos);
}

// What a Pod's memory is of its request, in whole percent, as the
// autoscaler shows it.
std::int64_t utilisation(std::int64_t charge, std::int64_t request)
{
    return charge * 100 / request;
}

TEST(DocumentedOutputs, TheAutoscalerRisesAtTheStepThatItsRecipeAndTheChargesGive)
{
    const RecipeMemory memory = recipeMemory(recipes, "deployment-hpa.yaml");
    const RecipeAutoscaler autoscaler = recipeAutoscaler(recipes, "deployment-hpa.yaml");
    const std::vector<std::int64_t> charges = clusterCharges();
    const std::int64_t rise = autoscalerRiseStep(memory.request, autoscaler.targetPercent);
    const std::string part = lessonPage("autoscaler");
    const std::vector<std::string> blocks = outputBlocks(part);
    ASSERT_GE(blocks.size(), 2u) << "kubectl get hpa -w and describe hpa";

    // The prose: the request, the target, each step's utilisation, and the
    // step at which the second Pod is asked for.
    EXPECT_NE(part.find("Each Pod requests " + std::to_string(memory.request / mebibyte) + "Mi"), std::string::npos);
    EXPECT_NE(part.find("an average of " + std::to_string(autoscaler.targetPercent) + "% of\nthat, " +
                  std::to_string(memory.request * autoscaler.targetPercent / 100 / mebibyte) + "Mi a Pod"),
        std::string::npos);
    const std::regex atStep(R"((\d+)% at\s+step (\d+))");
    int figures = 0;
    for (auto match = std::sregex_iterator(part.begin(), part.end(), atStep); match != std::sregex_iterator(); ++match) {
        const std::int64_t step = std::stoll((*match)[2]);
        ASSERT_LE(step, stepCount);
        EXPECT_EQ(std::stoll((*match)[1]), utilisation(charges[step - 1], memory.request)) << match->str();
        ++figures;
    }
    EXPECT_GE(figures, 2);
    const std::regex riseSentence(R"(at\s+step (\d+), about [a-z]+ minutes in, when the\s+autoscaler asks for a second Pod)");
    std::smatch named;
    ASSERT_TRUE(std::regex_search(part, named, riseSentence));
    EXPECT_EQ(std::stoll(named[1]), rise);

    // The watch: one Pod's utilisation, step by step, up to the rise, and
    // then more replicas, up to the maximum.
    const std::vector<std::string> targets = column(blocks[0], "TARGETS");
    const std::vector<std::string> replicas = column(blocks[0], "REPLICAS");
    const std::vector<std::string> most = column(blocks[0], "MAXPODS");
    ASSERT_EQ(targets.size(), replicas.size());
    std::vector<std::int64_t> expected;
    for (std::int64_t step = 1; step <= rise; ++step)
        expected.push_back(utilisation(charges[step - 1], memory.request));
    std::vector<std::int64_t> shown;
    std::size_t row = 0;
    for (; row < targets.size() && replicas[row] == "1"; ++row) {
        const std::string suffix = "/" + std::to_string(autoscaler.targetPercent) + "%";
        ASSERT_TRUE(targets[row].starts_with("memory: ") && targets[row].ends_with(suffix)) << targets[row];
        const std::string cell = targets[row].substr(std::string("memory: ").size());
        if (cell.starts_with("<unknown>"))
            continue;
        const std::int64_t percent = std::stoll(cell);
        if (shown.empty() || shown.back() != percent)
            shown.push_back(percent);
    }
    EXPECT_EQ(shown, expected) << blocks[0];
    ASSERT_LT(row, replicas.size());
    EXPECT_EQ(replicas[row], "2") << blocks[0];
    EXPECT_EQ(most.front(), std::to_string(autoscaler.maxReplicas));
    const std::regex newSize(R"(New size: (\d+);)");
    std::vector<std::int64_t> sizes;
    for (auto match = std::sregex_iterator(blocks[1].begin(), blocks[1].end(), newSize); match != std::sregex_iterator();
         ++match)
        sizes.push_back(std::stoll((*match)[1]));
    std::vector<std::int64_t> upToMaximum;
    for (std::int64_t size = 2; size <= autoscaler.maxReplicas; ++size)
        upToMaximum.push_back(size);
    EXPECT_EQ(sizes, upToMaximum) << blocks[1];
}

// The eviction's lesson: what its three Pods hold together at the
// steps on either side of the node's allocatable memory, by the charges,
// and the step the kubelet evicts during, the first to pass it.
TEST(DocumentedFigures, TheEvictionsStepIsTheChargesOfItsThreePods)
{
    const std::string part = lessonPage("eviction");
    const std::regex allocatable(R"(node of (\d+)Mi allocatable)");
    const std::regex held(R"(they hold (\d+) MiB at step (\d+) and (\d+) MiB at step (\d+):\s+during step (\d+) the kubelet)");
    std::smatch node, figures;
    ASSERT_TRUE(std::regex_search(part, node, allocatable));
    ASSERT_TRUE(std::regex_search(part, figures, held));
    const std::vector<std::int64_t> charges = clusterCharges();
    const auto heldAt = [&](const std::string& step) {
        return static_cast<std::int64_t>(std::lround(3.0 * static_cast<double>(charges.at(std::stoll(step) - 1)) / 1048576));
    };
    EXPECT_EQ(std::stoll(figures[1]), heldAt(figures[2]));
    EXPECT_EQ(std::stoll(figures[3]), heldAt(figures[4]));
    const std::int64_t limit = std::stoll(node[1]) * 1048576;
    const std::int64_t step = std::stoll(figures[5]);
    EXPECT_EQ(std::stoll(figures[4]), step);
    EXPECT_EQ(std::stoll(figures[2]), step - 1);
    EXPECT_LE(3 * charges.at(step - 2), limit);
    EXPECT_GT(3 * charges.at(step - 1), limit);
}

// A capture of the lab's cluster whose lines the lessons' prose reckons
// its figures from: the guest's console. Only a run whose every setup and
// check passed may be shown as what memramp does, which
// docs/generate-lessons holds every capture to (Docs.LessonPagesAreTheGenerators).
std::string captured(const std::string& name)
{
    return textOf(source / "docs" / "captures" / name);
}

std::string trimmedRight(const std::string& line)
{
    return line.substr(0, line.find_last_not_of(' ') + 1);
}

// The kernel's OOM killer's lesson: the Burstable Pod's oom_score_adj
// and what it is short of BestEffort's, reckoned from the node's memory and
// the Pods' cgroup, and each memramp's badness, as its capture shows them.
TEST(DocumentedFigures, TheKernelsChoiceIsTheCapturesBadness)
{
    const std::string part = std::regex_replace(lessonPage("kernel-oom"), std::regex(R"(\s+)"), " ");
    const std::string capture = captured("kernel-oom.txt");
    const std::regex adjusted(R"(\((\d+) for (\d+)Mi of this node's (\d+) MiB\)\. The (\d+) thousandths between BestEffort and this Burstable Pod are (\d+) MiB of a (\d+)Mi cgroup)");
    const std::regex reckoned(R"(in pages, was (\d+) for the BestEffort memramp, (\d+) for the Burstable one and −(\d+) for the Guaranteed one)");
    const std::regex scored(R"(oom_score_adj memramp-besteffort 1000, memramp-burstable (\d+), memramp-guaranteed -997; the Pods' cgroup held to (\d+) bytes)");
    const std::regex badness(R"(badness of each memramp \(pages\): \d+ (-?\d+) (-?\d+), \d+ (-?\d+) (-?\d+), \d+ (-?\d+) (-?\d+);)");
    std::smatch page, figures, kubelet, kernel;
    ASSERT_TRUE(std::regex_search(part, page, adjusted));
    ASSERT_TRUE(std::regex_search(part, figures, reckoned));
    ASSERT_TRUE(std::regex_search(capture, kubelet, scored));
    ASSERT_TRUE(std::regex_search(capture, kernel, badness));
    const std::int64_t burstable = std::stoll(page[1]);
    EXPECT_EQ(page[1].str(), kubelet[1].str());
    EXPECT_EQ(burstable, 1000 - 1000 * std::stoll(page[2]) / std::stoll(page[3]));
    EXPECT_EQ(std::stoll(page[4]), 1000 - burstable);
    const std::int64_t cgroup = std::stoll(kubelet[2]);
    EXPECT_EQ(std::stoll(page[6]) * 1048576, cgroup);
    EXPECT_EQ(std::stoll(page[5]), std::lround((1000.0 - static_cast<double>(burstable)) * static_cast<double>(cgroup) / 1000 / 1048576));
    std::map<std::string, std::string> byScore;
    for (std::size_t task = 1; task < kernel.size(); task += 2)
        byScore[kernel[task]] = kernel[task + 1];
    EXPECT_EQ(figures[1].str(), byScore["1000"]);
    EXPECT_EQ(figures[2].str(), byScore[page[1].str()]);
    EXPECT_EQ("-" + figures[3].str(), byScore["-997"]);
}

// The swap's lesson: the kubelet's share and the kernel's
// memory.swap.max, the swap held at most and the step the run ended in, as
// its capture shows them, and memory and swap together between the charges
// of the step before and of that step.
TEST(DocumentedFigures, TheSwapsShareAndStepAreTheCapturesRun)
{
    const std::string part = std::regex_replace(lessonPage("swap"), std::regex(R"(\s+)"), " ");
    const std::string capture = captured("swap.txt");
    const std::regex shown(R"(swap, (\d+), which the kernel takes in whole pages: `memory.swap.max` (\d+) \(([\d.]+) MiB\), beside `memory.max` (\d+)\. Memory and swap together, ([\d.]+) MiB, lie between step (\d+)'s charge \(([\d.]+) MiB on Linux 6.12, amd64\) and step (\d+)'s \(([\d.]+) MiB\): .* \(([\d.]+) MiB at most, .* ended the run during step (\d+),)");
    const std::regex given(R"(a share of (\d+), memory.swap.max (\d+) \(([\d.]+) MiB\), memory.max (\d+)\n)");
    const std::regex end(R"(OOMKilled 137 Failed after (\d+) lines, with at most ([\d.]+) MiB in swap; the lab's charges end memory and swap together during step (\d+),)");
    std::smatch page, share, ending;
    ASSERT_TRUE(std::regex_search(part, page, shown));
    ASSERT_TRUE(std::regex_search(capture, share, given));
    ASSERT_TRUE(std::regex_search(capture, ending, end));
    for (int figure = 1; figure <= 4; ++figure)
        EXPECT_EQ(page[figure].str(), share[figure].str()) << figure;
    EXPECT_EQ(page[10].str(), ending[2].str());
    EXPECT_EQ(page[11].str(), ending[1].str());
    EXPECT_EQ(page[11].str(), ending[3].str());
    const std::int64_t step = std::stoll(page[11]);
    EXPECT_EQ(std::stoll(page[6]), step - 1);
    EXPECT_EQ(std::stoll(page[8]), step);
    const double together = std::stod(page[5]);
    EXPECT_NEAR(together, (std::stod(page[4]) + std::stod(page[2])) / 1048576, 0.005);
    const std::vector<std::int64_t> charges = clusterCharges();
    ASSERT_GE(charges.size(), static_cast<std::size_t>(step));
    EXPECT_NEAR(std::stod(page[7]), static_cast<double>(charges[step - 2]) / 1048576, 0.005);
    EXPECT_NEAR(std::stod(page[9]), static_cast<double>(charges[step - 1]) / 1048576, 0.005);
    EXPECT_LT(std::stod(page[7]), together);
    EXPECT_GT(std::stod(page[9]), together);
}

// The rows of a page's table whose header begins with the cell given, each
// row's cells trimmed.
std::vector<std::vector<std::string>> tableRows(const std::string& part, const std::string& firstHeader)
{
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    for (const std::string& line : linesOf(part)) {
        if (!line.starts_with("|")) {
            inside = false;
            continue;
        }
        std::vector<std::string> cells;
        std::istringstream input(line.substr(1));
        for (std::string cell; std::getline(input, cell, '|');)
            cells.push_back(std::regex_replace(cell, std::regex(R"(^\s+|\s+$|`)"), ""));
        if (!inside)
            inside = !cells.empty() && cells[0] == firstHeader;
        else if (!cells.empty() && !cells[0].starts_with("---"))
            rows.push_back(cells);
    }
    return rows;
}

// The rows the capture's lines give, by a pattern whose groups are the
// cells.
std::vector<std::vector<std::string>> capturedRows(const std::string& capture, const std::regex& line)
{
    std::vector<std::vector<std::string>> rows;
    for (auto match = std::sregex_iterator(capture.begin(), capture.end(), line); match != std::sregex_iterator(); ++match)
        rows.emplace_back(std::next(match->begin()), match->end());
    return rows;
}

TEST(DocumentedFigures, TheVerticalAutoscalersTablesAreTheCapturesRuns)
{
    const std::string part = lessonPage("vertical-autoscaler");
    const std::string capture = captured("vertical-autoscaler.txt");
    const std::regex recommended(R"(\[ SERVICES \] cluster: memramp-vpa-off: step (\d+), charge ([\d.]+) MiB: lower bound (\S+), target (\S+), upper bound (\S+); the charge's bucket with the margin: (\d+))");
    const std::regex ran(R"(\[ SERVICES \] cluster: memramp-vpa-inplace: run (\d+) of \S+ ended (\w+ \d+) after (\d+) lines, (\S+) after the apply, under (\S+) \(the lab's charges: ([\w ]+)\))");
    const std::regex resized(R"(\[ SERVICES \] cluster: memramp-vpa-inplace: run (\d+) was resized to (\S+) while it ran \(the lab's charges: ([\w ]+)\))");
    const auto steps = capturedRows(capture, recommended);
    const auto runs = capturedRows(capture, ran);
    std::map<std::string, std::vector<std::string>> resizes;
    for (const auto& resize : capturedRows(capture, resized))
        resizes[resize[0]] = resize;
    EXPECT_EQ(steps.size(), 10U);
    EXPECT_FALSE(runs.empty());
    EXPECT_EQ(tableRows(part, "Step"), steps);
    // A run's row: the limit it started under, the one it was resized to
    // while it ran, if any, and the lab's charges for the last.
    std::vector<std::vector<std::string>> shown;
    for (const auto& run : runs) {
        const auto resize = resizes.find(run[0]);
        const bool wasResized = resize != resizes.end();
        shown.push_back({run[0], run[4], wasResized ? resize->second[1] : "none", run[1], run[2],
            wasResized ? resize->second[2] : run[5], run[3]});
    }
    EXPECT_EQ(tableRows(part, "Run"), shown);
}

TEST(DocumentedFigures, EveryStopEndsWithSigtermsStatus)
{
    const std::string sigterm = std::to_string(128 + SIGTERM);
    const std::vector<std::string> header{"runtime", "debian", "load", "stop", "limit_lines", "limit_status", "oom_field",
        "oom_value", "reader_gone_status", "reader_gone_container", "interrupt"};
    for (const auto& row : readRows(data / "runtimes.tsv", header))
        EXPECT_EQ(row[3], sigterm) << row[0];
    EXPECT_NE(textOf(source / "README.md").find("| SIGTERM: `kill`, `systemctl stop`, `docker stop`, `podman stop`, "
                                                 "`kubectl delete` | " + sigterm + " |"),
        std::string::npos);
    EXPECT_NE(labPage.find("deleted: exit code " + sigterm + ", SIGTERM's"), std::string::npos);
    EXPECT_EQ(clusterOutcome().stop, 128 + SIGTERM);
}

TEST(DocumentedFigures, TheChargeSpreadIsTheKernelsBatchOfPages)
{
    constexpr std::int64_t smallPage = 4096;
    constexpr std::int64_t largePage = 65536;
    const std::int64_t batch = chargeSpread(smallPage, 1) / smallPage;
    EXPECT_NE(labPage.find("in batches of " + std::to_string(batch) + "\npages"), std::string::npos);
    EXPECT_NE(labPage.find("up to " + std::to_string(batch) + " pages a processor"), std::string::npos);
    const auto mib = [](std::int64_t bytes) {
        std::ostringstream text;
        text << static_cast<double>(bytes) / mebibyte;
        return text.str();
    };
    EXPECT_NE(labPage.find("up to\n" + mib(chargeSpread(smallPage, 2)) +
                                  " MiB with the guests' two processors and 4 KiB pages, " +
                                  mib(chargeSpread(largePage, 2)) + " MiB with\nppc64el's 64 KiB pages"),
        std::string::npos);
    EXPECT_NE(textOf(source / "docs" / "testing.md").find("counting batch of " + std::to_string(batch) + " pages"),
        std::string::npos);
}

TEST(DocumentedFigures, EveryKubernetesVersionIsTheLabsClusters)
{
    const std::regex pinned(R"(\n\tk8s\.io/kubernetes (v[0-9.]+))");
    const std::string module = textOf(source / "tests" / "vm" / "node" / "cluster" / "go.mod");
    std::smatch version;
    ASSERT_TRUE(std::regex_search(module, version, pinned));
    EXPECT_TRUE(clusterOutcome().runtime.starts_with("Kubernetes " + version[1].str() + " "));
    const std::regex named(R"(Kubernetes v[0-9]+\.[0-9]+\.[0-9]+)");
    std::vector<std::filesystem::path> pages{"README.md", "docs/lab.md", "docs/testing.md"};
    for (const auto& entry : std::filesystem::directory_iterator(source / "docs" / "kubernetes"))
        if (entry.path().extension() == ".md")
            pages.push_back(std::filesystem::relative(entry.path(), source));
    int found = 0;
    for (const std::filesystem::path& page : pages) {
        const std::string text = textOf(source / page);
        for (auto match = std::sregex_iterator(text.begin(), text.end(), named); match != std::sregex_iterator();
             ++match, ++found)
            EXPECT_EQ(match->str(), "Kubernetes " + version[1].str()) << page;
    }
    EXPECT_GT(found, 0);
}

// monitoring.md's table of the steps at which each alert fires is the table
// that promtool's tests of the rules hold them to: a row, its minutes and
// its step each.
TEST(DocumentedAlerts, TheStepsEachAlertFiresAtAreTheRuleTestsOwn)
{
    const std::string page = textOf(source / "docs" / "monitoring.md");
    const std::regex shown(R"(\| `([a-z-]+\.yaml)`(?: \([0-9A-Za-z]+\))? \| `(\w+)` \| (\S+) \| (\S+) \| ([0-9]+)?)");
    std::vector<std::string> rows;
    const std::string table = section(page, "### At which step each fires");
    for (auto match = std::sregex_iterator(table.begin(), table.end(), shown); match != std::sregex_iterator(); ++match) {
        const auto minute = [](const std::string& text) { return text == "none" ? std::string("-") : text; };
        const std::string step = (*match)[5].matched ? (*match)[5].str() : "-";
        rows.push_back((*match)[1].str() + "\t" + (*match)[2].str() + "\t" + step + "\t" + minute((*match)[3]) + "\t" +
                       minute((*match)[4]));
    }
    std::vector<std::string> expected = linesOf(textOf(source / "tests" / "prometheus" / "alerts.tsv"));
    ASSERT_FALSE(expected.empty());
    expected.erase(expected.begin());
    EXPECT_EQ(rows, expected);
}

// monitoring.md's blocks of output are lines of the capture it takes them
// from, whose run it names as the capture stamps it.
TEST(DocumentedOutputs, TheMonitoringPagesOutputsAreItsCapturesLines)
{
    const std::string page = textOf(source / "docs" / "monitoring.md");
    const std::string monitoring = captured("monitoring.txt");
    std::vector<std::string> capturedLines;
    for (const std::string& line : linesOf(monitoring))
        capturedLines.push_back(trimmedRight(line));
    int shown = 0;
    for (const std::string& block : outputBlocks(page))
        for (const std::string& line : linesOf(block)) {
            ++shown;
            EXPECT_NE(std::find(capturedLines.begin(), capturedLines.end(), trimmedRight(line)), capturedLines.end())
                << "not a line of the capture: " << line;
        }
    EXPECT_GT(shown, 0);
    const std::regex named(R"(captured\s+by\s+the\s+lab\s+on\s+(\S+)\s+at\s+commit\s+(\S+),)");
    const std::regex stamp(R"(\n\[ SERVICES \] capture: (\S+) [0-9:]+ UTC, commit (\S+)\n)");
    std::smatch pageNamed, stamped;
    ASSERT_TRUE(std::regex_search(page, pageNamed, named));
    ASSERT_TRUE(std::regex_search(monitoring, stamped, stamp));
    EXPECT_EQ(pageNamed[1].str(), stamped[1].str());
    EXPECT_EQ(pageNamed[2].str(), stamped[2].str());
}

} // namespace
