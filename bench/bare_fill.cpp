// The yardstick for memramp's fills: a fresh process that sleeps as long as it is told, then announces,
// mallocs and memsets 100 MiB, and waits to be killed.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace {

constexpr std::size_t blockBytes = 104'857'600;

// A processor that has been idle fills more slowly at first, and memramp fills
// right after a pause; sleeping first gives the bare fill the same start.
void sleepMilliseconds(long milliseconds)
{
    const timespec length{milliseconds / 1000, milliseconds % 1000 * 1'000'000};
    nanosleep(&length, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1)
        sleepMilliseconds(std::atol(argv[1]));
    [[maybe_unused]] const auto written = write(STDOUT_FILENO, "fill\n", 5);
    char* block = static_cast<char*>(std::malloc(blockBytes));
    if (block == nullptr)
        return 1;
    std::memset(block, 0x41, blockBytes);
    __asm__ __volatile__("" : : "r"(block) : "memory");
    for (;;)
        pause();
}
