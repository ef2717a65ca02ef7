// allocMemory: takes one more 100 MiB block from the heap and makes every page of it resident.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr std::size_t blockBytes = 104'857'600;  // 100 MiB
constexpr int fillByte = 0x41;
constexpr int allocationFailedStatus = 1;

// Going on without the block would announce memory the process does not hold,
// so a failed allocation ends the run.
[[noreturn]] void exitForMissingBlock(int error)
{
    char size[24];
    const char* sizeEnd = std::to_chars(std::begin(size), std::end(size), blockBytes).ptr;
    char before[] = "memramp: cannot allocate ";
    char middle[] = " bytes: ";
    char after[] = "\n";
    char* reason = std::strerror(error);
    const iovec message[] = {
        {before, sizeof before - 1},
        {size, static_cast<std::size_t>(sizeEnd - size)},
        {middle, sizeof middle - 1},
        {reason, std::strlen(reason)},
        {after, sizeof after - 1},
    };
    [[maybe_unused]] const auto written = writev(STDERR_FILENO, message, std::size(message));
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
