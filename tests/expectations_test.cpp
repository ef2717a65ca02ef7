// The lab's rules that its checks take from lab_expect, on figures worked out by hand.
#include "expectations.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t mebibyte = 1024 * 1024;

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
        EXPECT_EQ(memramp_lab::memoryQosHigh(planned.request, planned.limit, planned.factor, planned.page), planned.high)
            << planned.name;
}

} // namespace
