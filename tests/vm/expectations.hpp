// What the lab expects of memramp under a kernel's memory cgroup: the charge
// of each step as measured, in tests/vm/expected/, and what follows from it
// alone: where a limit ends the run, the edges of a step, how far a reading
// may stray.
#pragma once

#include "child_process.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace memramp_lab {

using memramp_harness::blockBytes;
using memramp_harness::mebibyte;
using memramp_harness::stepCount;

// The rows of one of the lab's data files, tab-separated, under a header
// that must read as given; each row has as many cells as the header.
using Rows = std::vector<std::vector<std::string>>;
Rows readRows(const std::filesystem::path& file, const std::vector<std::string>& header);

// A guest's column of charges: a kernel series ("6.12"), a Debian
// architecture and a cgroup version ("v2").
struct Column {
    std::string kernel;
    std::string arch;
    std::string cgroup;

    std::string name() const { return arch + ", cgroup " + cgroup; }
};

// The charge of each step in a column, index 0 for step 1; throws unless
// the column has each of the ten steps once, in order.
std::vector<std::int64_t> expectedCharges(const std::filesystem::path& data, const Column& column);

// The columns that the charges give for a kernel series, and the series, in
// the order of the file.
std::vector<Column> chargedColumns(const std::filesystem::path& data, const std::string& kernel);
std::vector<std::string> chargedKernels(const std::filesystem::path& data);

// The limits that each column's runs are tried under, as Kubernetes writes
// them ("450Mi"): from 128Mi to 1100Mi, the recipes' two among them.
struct Limit {
    std::string name;
    std::int64_t bytes = 0;
};
constexpr std::size_t limitCount = 6;
std::vector<Limit> expectedLimits(const std::filesystem::path& data);

// A limit on memory and one on swap beyond it that the guests with swap run
// under; a swap of -1 is as much as there is.
struct SwapLimit {
    Limit memory;
    Limit swap;
};
std::vector<SwapLimit> expectedSwapLimits(const std::filesystem::path& data);

// A memory.high mark that the guests run under, with a memory.max above it
// or none (a max of -1), and what that does to the run: the first step whose
// fill passes the mark is throttled; it stalls there, unless memory.max lies
// below that step's charge too, where the OOM killer ends it during that
// step; a mark above step 10's charge leaves the run to complete.
struct HighMark {
    Limit high;
    Limit max;
};
enum class HighOutcome { completes, stalls, killed };
struct HighPrediction {
    HighOutcome outcome = HighOutcome::completes;
    std::int64_t step = 0;
};
std::vector<HighMark> expectedHighMarks(const std::filesystem::path& data);
HighPrediction highPrediction(const std::vector<std::int64_t>& charges, std::int64_t high, std::int64_t max);
std::string describeHighPrediction(const HighPrediction& prediction);

// The memory.high that Kubernetes' Memory QoS has the kubelet write for a
// container with a memory request and limit, in bytes: the request and the
// kubelet's memoryThrottlingFactor's share of the rest up to the limit,
// rounded down to a page, in the kubelet's own floating-point arithmetic
// (v1.37); -1 where it writes none, as for a request equal to the limit or
// a mark no higher than the request.
std::int64_t memoryQosHigh(std::int64_t request, std::int64_t limit, double throttlingFactor, std::int64_t pageSize);

// The step during which memory and swap together run out; none (0) with as
// much swap as there is, which the guests' swap disk holds the ramp in.
std::int64_t swapEndingStep(const std::vector<std::int64_t>& charges, const SwapLimit& limit);

// The step during which a limit ends the run: the first step whose charge
// is over it; none (0) if the run fits in it.
std::int64_t endingStep(const std::vector<std::int64_t>& charges, std::int64_t limit);
std::string describeEnding(std::int64_t step);

// How the charges end Pods that grow side by side, each charged as one run,
// under a number of bytes they share: the step during which together they
// pass it (0: none), and the earliest and the latest step (0: none) that a
// reading a spread from each Pod's charge may end them in.
struct PodsEnding {
    std::int64_t step = 0;
    std::int64_t earliest = 0;
    std::int64_t latest = 0;
};
PodsEnding podsEnding(const std::vector<std::int64_t>& charges, std::int64_t pods, std::int64_t bytes, std::int64_t spread);

// How far a reading of a step's charge may lie from another: the kernel
// charges a cgroup ahead, in batches of 64 pages, and keeps what a batch has
// left over on the processor that took it, so a reading runs up to 64 pages
// a processor over what the cgroup holds.
constexpr std::int64_t chargeBatchPages = 64;
std::int64_t chargeSpread(std::int64_t pageSize, std::int64_t processors);

// The kernel counts a process's RssAnon in batches of 64 pages a processor,
// so /proc may show it that far behind what the process holds.
constexpr std::int64_t countingBatchPages = 64;

// What /proc shows of a process at a moment, as far as a reading of its
// cgroup needs it: its state, its RssAnon, and the scheduler's count of its
// run time and of its time slices.
struct ProcessGlance {
    char state = '?';
    std::int64_t rssAnon = -1;
    std::int64_t runNanoseconds = -1;
    std::int64_t timeSlices = -1;
};
ProcessGlance glanceAt(pid_t pid);

// Whether what was read of a process's cgroup between two glances at it is
// of the step it sleeps in: asleep at both, and it neither ran nor grew in
// between. The next step's fill may have begun before its line is read, and
// /proc may show RssAnon behind what the process holds.
bool asleepThroughout(const ProcessGlance& before, const ProcessGlance& after);

// A run planned under a limit, and the step it must end during (0: none).
struct PlannedRun {
    std::string name;
    std::int64_t limit = 0;
    std::int64_t endingStep = 0;
};

// A run under each of the limits.
std::vector<PlannedRun> limitRuns(const std::vector<std::int64_t>& charges, const std::vector<Limit>& limits);

// The edges of steps 1, 5 and 10: at a step's charge and the spread of a
// reading, rounded up to the next MiB, the step completes; a MiB below the
// charge, or the spread where that is more, the run ends during the step.
std::vector<PlannedRun> edgeRuns(const std::vector<std::int64_t>& charges, std::int64_t spread);

// What a Kubernetes recipe asks of its container's memory, in bytes, from
// the recipes.tsv that tests/vm/recipe-limits makes of the recipes; throws
// where the recipe has no memory limit or request.
struct RecipeMemory {
    std::int64_t limit = 0;
    std::int64_t request = 0;
};
RecipeMemory recipeMemory(const std::filesystem::path& recipes, const std::string& recipe);

// What a recipe's autoscaler aims at: its target utilisation of the Pods'
// memory request, in percent, and its most replicas; throws where the
// recipe has no autoscaler.
struct RecipeAutoscaler {
    std::int64_t targetPercent = 0;
    std::int64_t maxReplicas = 0;
};
RecipeAutoscaler recipeAutoscaler(const std::filesystem::path& recipes, const std::string& recipe);

// The step at which the autoscaler asks for a second Pod, one Pod growing
// a block a step: the first whose blocks are more than its tolerance of 10%
// above its target utilisation of the Pod's memory request.
std::int64_t autoscalerRiseStep(std::int64_t requestBytes, std::int64_t targetPercent);

// The column of charges of the lab's cluster: the kernel series and
// architecture of the guest that the registry of boots boots `cluster` on,
// cgroup v2.
Column clusterColumn(const std::filesystem::path& data);

// The step during which a number of Pods, each growing a block a step, pass
// a limit together; none (0) if they fit in it.
std::int64_t togetherEndingStep(const std::vector<std::int64_t>& charges, std::int64_t pods, std::int64_t limit);

// What a Burstable Pod's oom_score_adj leaves it short of a BestEffort
// one's 1000, in the kernel's badness, which counts it in thousandths of
// the cgroup's limit: the thousandths and the MiB they are, rounded.
struct OomMargin {
    std::int64_t thousandths = 0;
    std::int64_t mebibytes = 0;
};
OomMargin oomScoreMargin(std::int64_t scoreAdj, std::int64_t cgroupBytes);

// A figure that the documents give, by its name, as they write it.
struct Figure {
    std::string name;
    std::string value;
};
// The figures of the lab's rules and data alone: SIGTERM's exit status, the
// kernel's batches and the spreads they make, the steps and each one's line
// of memramp's output, the autoscaler's request,
// target, step of the rise and each step's utilisation on the cluster's
// charges, and the cluster's charge of each step.
std::vector<Figure> documentFigures(const std::filesystem::path& data, const std::filesystem::path& recipes);
// Those of Pods that grow together under a limit, on the cluster's charges:
// the step during which they pass it, and what they hold at it and before.
std::vector<Figure> togetherFigures(const std::filesystem::path& data, std::int64_t pods, std::int64_t limit);
// Those of a run under a memory limit and a swap limit beyond it, on the
// cluster's charges: the step during which memory and swap together run
// out, what they are together, and the charges on either side.
std::vector<Figure> swapFigures(const std::filesystem::path& data, std::int64_t memory, std::int64_t swap);

// "1,002.39 MiB", as the documents write a charge.
std::string chargeCell(std::int64_t bytes);

// The documents' tables of a kernel's charges and of its limits, in Markdown.
std::string chargesTable(const std::filesystem::path& data, const std::string& kernel);
std::string limitsTable(const std::filesystem::path& data, const std::string& kernel);
// The table of the runs with swap, as amd64's charges under Linux 6.1 predict
// them under each cgroup version.
std::string swapTable(const std::filesystem::path& data);
// The table of the runs under memory.high, as amd64's charges under Linux
// 6.1 predict them.
std::string highTable(const std::filesystem::path& data);

} // namespace memramp_lab
