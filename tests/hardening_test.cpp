// The release build's hardening, read from the built file with readelf.
#include <array>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace {

// What readelf says of a file's header, program headers and dynamic section.
std::string readElf(const std::string& path)
{
    const std::string command = "readelf --file-header --program-headers --dynamic --wide '" + path + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string text;
    if (!pipe)
        return text;
    std::array<char, 4096> buffer{};
    while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
        text.append(buffer.data(), got);
    return text;
}

bool holds(const std::string& text, const char* pattern)
{
    return std::regex_search(text, std::regex(pattern, std::regex::multiline));
}

class Hardening : public testing::TestWithParam<const char*> {};

TEST_P(Hardening, IsAStaticPieWithFullRelroAndAStackThatCannotExecute)
{
    const std::string elf = readElf(GetParam());
    ASSERT_TRUE(holds(elf, R"(^ELF Header:)")) << elf;

    EXPECT_TRUE(holds(elf, R"(^\s*Type:\s+DYN\b)")) << "not position-independent:\n" << elf;
    EXPECT_FALSE(holds(elf, R"(^\s*INTERP\b)")) << "it asks for a dynamic loader:\n" << elf;
    EXPECT_FALSE(holds(elf, R"(\(NEEDED\))")) << "it needs shared libraries:\n" << elf;
    EXPECT_TRUE(holds(elf, R"(\(FLAGS\)\s+.*\bBIND_NOW\b|\(FLAGS_1\)\s+Flags:.*\bNOW\b)"))
        << "no immediate binding:\n" << elf;
    EXPECT_TRUE(holds(elf, R"(^\s*GNU_RELRO\b)")) << "no RELRO segment:\n" << elf;
    EXPECT_TRUE(holds(elf, R"(^\s*GNU_STACK\b.*\sRW\s+0x)")) << "the stack is not read-write only:\n" << elf;
}

INSTANTIATE_TEST_SUITE_P(Builds, Hardening, testing::Values(MEMRAMP_RELEASE_PROGRAM, MEMRAMP_SHORT_PAUSE_PROGRAM),
    [](const testing::TestParamInfo<const char*>& info) { return info.index == 0 ? "Release" : "ShortPause"; });

}  // namespace
