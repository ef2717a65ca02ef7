// The yardstick for memramp's fills: a fresh process that announces, then mallocs and memsets 100 MiB, ten times.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace {

constexpr std::size_t blockBytes = 104'857'600;
constexpr int fillCount = 10;
constexpr timespec gap{0, 200'000'000};

}  // namespace

int main()
{
    for (int fill = 0; fill < fillCount; ++fill) {
        [[maybe_unused]] const auto written = write(STDOUT_FILENO, "fill\n", 5);
        char* block = static_cast<char*>(std::malloc(blockBytes));
        if (block == nullptr)
            return 1;
        std::memset(block, 0x41, blockBytes);
        __asm__ __volatile__("" : : "r"(block) : "memory");
        nanosleep(&gap, nullptr);
    }
    return 0;
}
