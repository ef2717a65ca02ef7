// Holds one block of memramp's size, filled, and then sleeps or spins until
// it is killed: a process that the lab's sampler must read, or must not.
// Usage: block_holder sleep|spin
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

int main(int argc, char** argv)
{
    constexpr std::size_t blockBytes = 100 * 1024 * 1024;
    if (argc != 2 || (std::string_view(argv[1]) != "sleep" && std::string_view(argv[1]) != "spin")) {
        std::fputs("usage: block_holder sleep|spin\n", stderr);
        return 2;
    }
    auto* block = static_cast<volatile char*>(std::malloc(blockBytes));
    if (block == nullptr) {
        std::fputs("block_holder: cannot allocate a block\n", stderr);
        return 1;
    }
    std::memset(const_cast<char*>(block), 1, blockBytes);
    std::puts("filled");
    std::fflush(stdout);
    if (std::string_view(argv[1]) == "sleep")
        std::this_thread::sleep_for(std::chrono::hours(1));
    for (;;)
        block[0] = block[0] + 1;
}
