// What the lab expects, for the checks written in Go and for the
// documents' tables: one reading of the lab's data and one implementation
// of its rules, shared with lab_test.
//   lab_expect DATA charges KERNEL ARCH CGROUP  each step and its charge in bytes
//   lab_expect DATA runs KERNEL ARCH CGROUP     each run under a limit and at an edge, on this
//                                               machine: name, limit in bytes, ending step (0: none),
//                                               the ending in words
//   lab_expect DATA spread                      how far a charge's reading may stray here, in bytes
//   lab_expect DATA ending LIMIT                the ending of a limit ("450Mi") in every column
//   lab_expect DATA pods KERNEL ARCH CGROUP PODS BYTES SPREAD
//                                               how the charges end PODS Pods that grow side by side
//                                               under BYTES together: the step, the earliest and the
//                                               latest step that readings SPREAD bytes from each
//                                               charge allow (0: none), and the ending in words
//   lab_expect DATA tables                      the documents' tables of charges, limits, swap and
//                                               memory.high
//   lab_expect DATA sample PID STEPS CGROUP     the charge of the cgroup and of its parent (a Pod's) at
//                                               each of the process's first STEPS steps, read while it
//                                               sleeps in that step's pause: step, bytes, parent's bytes
//   lab_expect DATA asleep PID STEP SECONDS     waits until the process is seen asleep with the blocks
//                                               of STEP filled, within SECONDS; status 1 where it is not
//   lab_expect DATA rise REQUEST TARGET         the step at which the autoscaler asks for a second Pod,
//                                               for a request in bytes and a target in percent
//   lab_expect DATA figures RECIPES             the documents' figures of the lab's rules and data, a line
//                                               each: name, value as the documents write it
//   lab_expect DATA together PODS LIMIT         ... of PODS Pods growing together under LIMIT bytes
//   lab_expect DATA swap MEMORY SWAP            ... of a run under MEMORY bytes and SWAP bytes of swap
//   lab_expect DATA oom-margin ADJ CGROUP       ... of a Burstable Pod's oom_score_adj ADJ in a cgroup held
//                                               to CGROUP bytes, against BestEffort's
//   lab_expect DATA memory-qos KERNEL ARCH CGROUP REQUEST LIMIT FACTOR
//                                               the memory.high that Memory QoS writes for a container
//                                               of that memory request and limit in bytes at the
//                                               kubelet's throttling factor, and what it does to the
//                                               run on this machine: memory.high in bytes (-1: none),
//                                               outcome (completes, stalls or killed), step, in words
//   lab_expect DATA at-once SENT ENDED WHAT     whether a signal sent SENT ns into the process's first
//                                               pause, at most, ended it at once,
//                                               ENDED ns after it was sent: the line that says so, and
//                                               status 1 with what failed where it did not
#include "expectations.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace memramp_lab;
using memramp_harness::AtOnceVerdict;
using memramp_harness::judgeAtOnce;

std::int64_t spreadHere()
{
    return chargeSpread(sysconf(_SC_PAGESIZE), sysconf(_SC_NPROCESSORS_ONLN));
}

void printRuns(const std::vector<PlannedRun>& runs)
{
    for (const PlannedRun& run : runs)
        std::cout << run.name << '\t' << run.limit << '\t' << run.endingStep << '\t' << describeEnding(run.endingStep)
                  << '\n';
}

std::int64_t charged(const std::filesystem::path& cgroup)
{
    std::ifstream file(cgroup / "memory.current");
    std::int64_t bytes = -1;
    file >> bytes;
    return bytes;
}

void printFigures(const std::vector<Figure>& figures)
{
    for (const Figure& figure : figures)
        std::cout << figure.name << '\t' << figure.value << '\n';
}

// The step whose blocks RssAnon shows whole, as the kernel counts them in
// batches, and no more than half the next; 0 for none.
std::int64_t stepHeld(std::int64_t rssAnon)
{
    const std::int64_t step = (rssAnon + countingBatchPages * sysconf(_SC_PAGESIZE)) / blockBytes;
    return rssAnon < step * blockBytes + blockBytes / 2 ? step : 0;
}

// Each step's charges once, from a look every 20 ms while the process lives.
void sample(pid_t pid, std::int64_t steps, const std::filesystem::path& cgroup)
{
    using namespace std::chrono_literals;
    for (std::int64_t last = 0; last < steps && std::filesystem::exists("/proc/" + std::to_string(pid));) {
        const ProcessGlance before = glanceAt(pid);
        const std::int64_t container = charged(cgroup);
        const std::int64_t pod = charged(cgroup.parent_path());
        const ProcessGlance after = glanceAt(pid);
        const std::int64_t step = stepHeld(before.rssAnon);
        if (asleepThroughout(before, after) && step > last) {
            std::cout << step << '\t' << container << '\t' << pod << std::endl;
            last = step;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Waits, looking every 10 ms, until the process is seen asleep with the
// given step's blocks filled; false if it ended first or the wait's bound
// passed.
bool waitAsleepAt(pid_t pid, std::int64_t step, std::chrono::seconds bound)
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const ProcessGlance glance = glanceAt(pid);
        if (glance.state == '?' || glance.state == 'Z')
            return false;
        if (glance.state == 'S' && stepHeld(glance.rssAnon) == step)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string outcomeName(HighOutcome outcome)
{
    switch (outcome) {
    case HighOutcome::stalls:
        return "stalls";
    case HighOutcome::killed:
        return "killed";
    case HighOutcome::completes:
        break;
    }
    return "completes";
}

void printMemoryQos(const std::vector<std::int64_t>& charges, std::int64_t request, std::int64_t limit, double factor)
{
    const std::int64_t high = memoryQosHigh(request, limit, factor, sysconf(_SC_PAGESIZE));
    // Without a mark, the limit alone ends the run, as a mark at the limit would.
    const HighPrediction prediction = highPrediction(charges, high < 0 ? limit : high, limit);
    std::cout << high << '\t' << outcomeName(prediction.outcome) << '\t' << prediction.step << '\t'
              << (high < 0 ? describeEnding(prediction.step) : describeHighPrediction(prediction)) << '\n';
}

int usage()
{
    std::cerr << "usage: lab_expect DATA charges|runs KERNEL ARCH CGROUP | DATA spread | DATA ending LIMIT"
                 " | DATA pods KERNEL ARCH CGROUP PODS BYTES SPREAD"
                 " | DATA tables | DATA sample PID STEPS CGROUP | DATA asleep PID STEP SECONDS"
                 " | DATA rise REQUEST TARGET | DATA figures RECIPES | DATA together PODS LIMIT"
                 " | DATA swap MEMORY SWAP | DATA oom-margin ADJ CGROUP"
                 " | DATA memory-qos KERNEL ARCH CGROUP REQUEST LIMIT FACTOR | DATA at-once SENT ENDED WHAT\n";
    return 2;
}

int run(const std::vector<std::string>& words)
{
    if (words.size() < 2)
        return usage();
    const std::string& data = words[0];
    const std::string& what = words[1];
    if ((what == "charges" || what == "runs") && words.size() == 5) {
        const std::vector<std::int64_t> charges = expectedCharges(data, {words[2], words[3], words[4]});
        if (what == "charges") {
            for (std::size_t index = 0; index < charges.size(); ++index)
                std::cout << index + 1 << '\t' << charges[index] << '\n';
        } else {
            printRuns(limitRuns(charges, expectedLimits(data)));
            printRuns(edgeRuns(charges, spreadHere()));
        }
    } else if (what == "pods" && words.size() == 8) {
        const PodsEnding ending = podsEnding(expectedCharges(data, {words[2], words[3], words[4]}), std::stoll(words[5]),
            std::stoll(words[6]), std::stoll(words[7]));
        std::cout << ending.step << '\t' << ending.earliest << '\t' << ending.latest << '\t' << describeEnding(ending.step)
                  << '\n';
    } else if (what == "memory-qos" && words.size() == 8) {
        printMemoryQos(expectedCharges(data, {words[2], words[3], words[4]}), std::stoll(words[5]), std::stoll(words[6]),
            std::stod(words[7]));
    } else if (what == "sample" && words.size() == 5) {
        sample(static_cast<pid_t>(std::stoll(words[2])), std::stoll(words[3]), words[4]);
    } else if (what == "asleep" && words.size() == 5) {
        if (!waitAsleepAt(static_cast<pid_t>(std::stoll(words[2])), std::stoll(words[3]),
                std::chrono::seconds(std::stoll(words[4])))) {
            std::cerr << "lab_expect: process " << words[2] << " was not seen asleep with the blocks of step " << words[3]
                      << '\n';
            return 1;
        }
    } else if (what == "at-once" && words.size() == 5) {
        const AtOnceVerdict verdict = judgeAtOnce(
            std::chrono::nanoseconds(std::stoll(words[2])), std::chrono::nanoseconds(std::stoll(words[3])), words[4]);
        std::cout << verdict.line << '\n';
        if (!verdict.failure.empty()) {
            std::cout << verdict.failure << '\n';
            return 1;
        }
    } else if (what == "rise" && words.size() == 4) {
        std::cout << autoscalerRiseStep(std::stoll(words[2]), std::stoll(words[3])) << '\n';
    } else if (what == "figures" && words.size() == 3) {
        printFigures(documentFigures(data, words[2]));
    } else if (what == "together" && words.size() == 4) {
        printFigures(togetherFigures(data, std::stoll(words[2]), std::stoll(words[3])));
    } else if (what == "swap" && words.size() == 4) {
        printFigures(swapFigures(data, std::stoll(words[2]), std::stoll(words[3])));
    } else if (what == "oom-margin" && words.size() == 4) {
        const OomMargin margin = oomScoreMargin(std::stoll(words[2]), std::stoll(words[3]));
        printFigures({{"thousandths", std::to_string(margin.thousandths)}, {"margin", std::to_string(margin.mebibytes)}});
    } else if (what == "spread" && words.size() == 2) {
        std::cout << spreadHere() << '\n';
    } else if (what == "ending" && words.size() == 3) {
        for (const Limit& limit : expectedLimits(data)) {
            if (limit.name != words[2])
                continue;
            for (const std::string& kernel : chargedKernels(data))
                for (const Column& column : chargedColumns(data, kernel))
                    std::cout << "Linux " << kernel << ", " << column.name() << '\t'
                              << describeEnding(endingStep(expectedCharges(data, column), limit.bytes)) << '\n';
            return 0;
        }
        std::cerr << "lab_expect: " << words[2] << " is none of the lab's limits\n";
        return 1;
    } else if (what == "tables" && words.size() == 2) {
        for (const std::string& kernel : chargedKernels(data))
            std::cout << chargesTable(data, kernel) << '\n' << limitsTable(data, kernel) << '\n';
        std::cout << swapTable(data) << '\n' << highTable(data);
    } else {
        return usage();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run({argv + 1, argv + argc});
    } catch (const std::exception& error) {
        std::cerr << "lab_expect: " << error.what() << '\n';
        return 1;
    }
}
