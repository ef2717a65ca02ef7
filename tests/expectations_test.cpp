// The rules of the lab's library that the documents' figures and the
// checks come from, on charges and figures made up for the case.
#include "expectations.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace memramp_lab;

// Each step a block and a MiB more than the one before.
std::vector<std::int64_t> evenCharges()
{
    std::vector<std::int64_t> charges;
    for (std::int64_t step = 1; step <= stepCount; ++step)
        charges.push_back(step * (blockBytes + mebibyte));
    return charges;
}

TEST(TogetherEndingStep, IsTheFirstStepWhosePodsTogetherPassTheLimit)
{
    const std::vector<std::int64_t> charges = evenCharges();
    struct Case {
        std::int64_t pods;
        std::int64_t limit;
        std::int64_t step;
    };
    for (const Case& c : {Case{3, 3 * charges[4], 6}, Case{3, 3 * charges[4] - 1, 5}, Case{1, charges[9], 0},
             Case{2, 0, 1}})
        EXPECT_EQ(togetherEndingStep(charges, c.pods, c.limit), c.step) << c.pods << " Pods under " << c.limit;
}

// The steps that readings a spread from each Pod's charge allow: a limit at
// a step's charge may end the run during that step or the next one; one
// just above the last step's charge may end it during the last or let it
// complete.
TEST(PodsEnding, AllowsEachStepThatReadingsASpreadFromTheChargesReach)
{
    const std::vector<std::int64_t> charges = evenCharges();
    const std::int64_t spread = mebibyte;
    struct Case {
        std::int64_t pods;
        std::int64_t bytes;
        PodsEnding ending;
    };
    for (const Case& c : {Case{1, charges[4], {6, 5, 6}}, Case{3, 3 * charges[4] + 3 * spread + 1, {6, 6, 6}},
             Case{1, charges[9] + spread / 2, {0, 10, 0}}, Case{2, 2 * charges[2] - 1, {3, 3, 4}}}) {
        const PodsEnding ending = podsEnding(charges, c.pods, c.bytes, spread);
        EXPECT_EQ(ending.step, c.ending.step) << c.pods << " Pods under " << c.bytes;
        EXPECT_EQ(ending.earliest, c.ending.earliest) << c.pods << " Pods under " << c.bytes;
        EXPECT_EQ(ending.latest, c.ending.latest) << c.pods << " Pods under " << c.bytes;
    }
}

TEST(OomScoreMargin, CountsTheThousandthsShortOfBestEffortInTheCgroupsLimit)
{
    struct Case {
        std::int64_t scoreAdj;
        std::int64_t cgroup;
        OomMargin margin;
    };
    for (const Case& c : {Case{935, 1600 * mebibyte, {65, 104}}, Case{949, 1600 * mebibyte, {51, 82}},
             Case{1000, 1600 * mebibyte, {0, 0}}, Case{999, 1500 * mebibyte, {1, 2}}}) {
        const OomMargin margin = oomScoreMargin(c.scoreAdj, c.cgroup);
        EXPECT_EQ(margin.thousandths, c.margin.thousandths) << c.scoreAdj;
        EXPECT_EQ(margin.mebibytes, c.margin.mebibytes) << c.scoreAdj << " in " << c.cgroup;
    }
}

TEST(MemoryQosHigh, IsTheRequestAndTheFactorsShareOfTheRestRoundedDownToAPage)
{
    struct Case {
        std::string name;
        std::int64_t request, limit;
        double factor;
        std::int64_t page, high;
    };
    const Case cases[] = {
        // 268435456 + 0.9 × 884998144 = 1064933785.6, 259993.6 pages.
        {"256Mi under 1100Mi at 0.9", 256 * mebibyte, 1100 * mebibyte, 0.9, 4096, 1064931328},
        // 67108864 + 0.4 × 404750336 = 229008998.4, 55910.4 pages of 4 KiB, 3494.3 of 64 KiB.
        {"64Mi under 450Mi at 0.4", 64 * mebibyte, 450 * mebibyte, 0.4, 4096, 229007360},
        {"64Mi under 450Mi at 0.4, 64 KiB pages", 64 * mebibyte, 450 * mebibyte, 0.4, 65536, 228982784},
        {"a request equal to the limit", 450 * mebibyte, 450 * mebibyte, 0.4, 4096, -1},
        // Half of the 4095 bytes above the request rounds down to the request.
        {"a mark no higher than the request", 64 * mebibyte, 64 * mebibyte + 4095, 0.5, 4096, -1},
    };
    for (const Case& planned : cases)
        EXPECT_EQ(memoryQosHigh(planned.request, planned.limit, planned.factor, planned.page), planned.high)
            << planned.name;
}

} // namespace
