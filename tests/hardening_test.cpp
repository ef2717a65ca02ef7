// The release build's hardening, read from the built file with readelf and objdump.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

// What a shell command prints on its standard output and error.
std::string outputOf(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
    std::string text;
    if (!pipe)
        return text;
    std::array<char, 4096> buffer{};
    while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
        text.append(buffer.data(), got);
    return text;
}

// What readelf says of a file's header, program headers, dynamic section and notes.
std::string readElf(const std::string& path)
{
    return outputOf("readelf --file-header --program-headers --dynamic --notes --wide '" + path + "'");
}

// How many of the file's instructions call the stack protector's failure handler.
int stackProtectorCalls(const std::string& path)
{
    const std::string count = outputOf(std::string(MEMRAMP_OBJDUMP) + " --disassemble --no-show-raw-insn '" + path +
                                       "' | grep -cE '\\s(call|bl|brasl|jal)\\s+(%r14,)?[0-9a-f]+ <__stack_chk_fail'");
    return std::atoi(count.c_str());
}

bool holds(const std::string& text, const char* pattern)
{
    return std::regex_search(text, std::regex(pattern, std::regex::multiline));
}

// Debian's C library is a static PIE's on amd64 and arm64 alone: for armhf,
// ppc64el, s390x and riscv64 it has no start file of one (rcrt1.o), and the
// build links a plain static program there, with no dynamic section at all.
bool staticPieOf(const std::string& elf)
{
    return holds(elf, R"(^\s*Machine:\s+(Advanced Micro Devices X86-64|AArch64))");
}

class Hardening : public testing::TestWithParam<const char*> {};

TEST_P(Hardening, IsStaticWithFullRelroAndAStackThatCannotExecute)
{
    const std::string elf = readElf(GetParam());
    ASSERT_TRUE(holds(elf, R"(^ELF Header:)")) << elf;

    EXPECT_FALSE(holds(elf, R"(^\s*INTERP\b)")) << "it asks for a dynamic loader:\n" << elf;
    EXPECT_FALSE(holds(elf, R"(\(NEEDED\))")) << "it needs shared libraries:\n" << elf;
    if (staticPieOf(elf)) {
        EXPECT_TRUE(holds(elf, R"(^\s*Type:\s+DYN\b)")) << "not position-independent:\n" << elf;
        EXPECT_TRUE(holds(elf, R"(\(FLAGS\)\s+.*\bBIND_NOW\b|\(FLAGS_1\)\s+Flags:.*\bNOW\b)"))
            << "no immediate binding:\n" << elf;
    } else {
        EXPECT_TRUE(holds(elf, R"(^\s*Type:\s+EXEC\b)")) << "not a plain static program:\n" << elf;
        EXPECT_TRUE(holds(elf, R"(no dynamic section)")) << "it has a dynamic section:\n" << elf;
    }
    EXPECT_TRUE(holds(elf, R"(^\s*GNU_RELRO\b)")) << "no RELRO segment:\n" << elf;
    EXPECT_TRUE(holds(elf, R"(^\s*GNU_STACK\b.*\sRW\s+0x)")) << "the stack is not read-write only:\n" << elf;
}

// The C library's functions linked in check their stacks. memramp's own code
// has no array on its stack and no call that FORTIFY_SOURCE checks, so the
// flags add no check of it. Neither does the file carry the property that
// turns on indirect-branch tracking, shadow stacks or BTI: the linker keeps
// it only where every object linked in has it, and the C library's do not.
TEST_P(Hardening, ChecksTheStacksOfTheCLibraryAndClaimsNoBranchProtection)
{
    EXPECT_GT(stackProtectorCalls(GetParam()), 0) << "nothing in it calls __stack_chk_fail";
    const std::string elf = readElf(GetParam());
    EXPECT_FALSE(holds(elf, R"(x86 feature: .*\b(IBT|SHSTK)\b|AArch64 feature: .*\b(BTI|PAC)\b)")) << elf;
}

// On arm64, memramp's own functions that call others sign their return address.
TEST_P(Hardening, SignsItsReturnAddressesOnArm64)
{
    if (!holds(readElf(GetParam()), R"(^\s*Machine:\s+AArch64)"))
        GTEST_SKIP() << "not an arm64 build";
    const std::string main = outputOf(std::string(MEMRAMP_OBJDUMP) + " --disassemble=main '" + GetParam() + "'");
    EXPECT_TRUE(holds(main, R"(\spaciasp\b)")) << main;
}

INSTANTIATE_TEST_SUITE_P(Builds, Hardening, testing::Values(MEMRAMP_RELEASE_PROGRAM, MEMRAMP_SHORT_PAUSE_PROGRAM),
    [](const testing::TestParamInfo<const char*>& info) { return info.index == 0 ? "Release" : "ShortPause"; });

}  // namespace
