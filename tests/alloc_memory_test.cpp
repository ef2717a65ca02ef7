// allocMemory on its own: what each block holds, and that blocks are separate.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

extern "C" char* allocMemory();

namespace {

constexpr std::size_t blockBytes = 104'857'600;
constexpr char fillByte = 0x41;

// The offset of the first byte that does not hold the fill, or blockBytes.
std::size_t firstUnfilledByte(const char* block)
{
    return static_cast<std::size_t>(std::find_if(block, block + blockBytes,
                                        [](char byte) { return byte != fillByte; })
        - block);
}

TEST(AllocMemory, FillsEveryByteOfTheBlock)
{
    const char* block = allocMemory();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(firstUnfilledByte(block), blockBytes);
}

TEST(AllocMemory, GivesSeparateBlocksAndLeavesTheFirstIntact)
{
    const char* first = allocMemory();
    const char* second = allocMemory();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    const auto firstStart = reinterpret_cast<std::uintptr_t>(first);
    const auto secondStart = reinterpret_cast<std::uintptr_t>(second);
    EXPECT_TRUE(secondStart >= firstStart + blockBytes || firstStart >= secondStart + blockBytes)
        << "blocks at " << firstStart << " and " << secondStart << " overlap";
    EXPECT_EQ(firstUnfilledByte(first), blockBytes);
    EXPECT_EQ(firstUnfilledByte(second), blockBytes);
}

}  // namespace
