// allocMemory: takes one more 100 MiB block from the heap and makes every page of it resident.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

constexpr std::size_t blockBytes = 104'857'600;  // 100 MiB
constexpr int fillByte = 0x41;
constexpr int allocationFailedStatus = 1;

// Going on without the block would announce memory the process does not hold,
// so a failed allocation ends the run.
[[noreturn]] void exitForMissingBlock(int error)
{
    const std::string message = "memramp: cannot allocate " + std::to_string(blockBytes)
        + " bytes: " + std::strerror(error) + "\n";
    [[maybe_unused]] const auto written = write(STDERR_FILENO, message.data(), message.size());
    std::_Exit(allocationFailedStatus);
}

// Nobody reads the block, so without this the compiler may drop the fill, or
// the allocation with it, once it sees the caller discard the address.
void keepFill(const char* block)
{
    __asm__ __volatile__("" : : "r"(block) : "memory");
}

}  // namespace

extern "C" char* allocMemory()
{
    auto* block = static_cast<char*>(std::malloc(blockBytes));
    if (block == nullptr)
        exitForMissingBlock(errno);
    std::memset(block, fillByte, blockBytes);
    keepFill(block);
    return block;
}
