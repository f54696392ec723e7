/*
 * Checks what is reported about the host and the build: the os-release parser on given texts, the
 * host's three texts and its memory, and the build record with its JSON form.
 */
#include "host_info/host_info.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "platform/sysinfo/memory.hpp"

namespace wrenfold::host_info {
namespace {

TEST(HostInfoOsRelease, ReadsNameAndVersionId) {
    const struct {
        const char* text;
        const char* name;
        const char* version;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux", "12"},
        {"NAME=Arch\r\nID=arch\r\n", "Arch", ""},
        {"# NAME=commented\nNAME='Single Quoted'\nVERSION_ID=40", "Single Quoted", "40"},
        {"NAME=\"Escaped \\\"Name\\\"\"", "Escaped \"Name\"", ""},
        {"", "", ""},
        {"garbage without equals", "", ""},
    };
    for (const auto& c : cases) {
        // A missing key leaves its field empty and is no error. PRETTY_NAME must not be taken for
        // NAME, a commented line does not count, and quotes of either kind and a carriage return
        // are taken off.
        const auto os = parse_os_release(c.text);
        EXPECT_EQ(os.name, c.name) << c.text;
        EXPECT_EQ(os.version, c.version) << c.text;
    }
}

TEST(HostInfo, AnswersThreeTextsEndingWithTheArchitecture) {
    const auto info = get_host_info();
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[2], "x86_64");
    EXPECT_EQ(json::to_text(info).front(), '[');
}

TEST(HostInfo, AvailableRamIsTotalMemoryInWholeMebibytes) {
    const auto bytes = sysinfo::total_memory_bytes();
    ASSERT_GT(bytes, 0u);
    // The division drops the remainder: 3,145,727 bytes, one short of 3 MiB, would give 2.
    EXPECT_EQ(get_available_ram(), bytes / 1'048'576);
}

TEST(HostInfoBuild, IsFixedAndWrittenWithItsKeysInOrder) {
    const auto& info = get_build_info();
    EXPECT_TRUE(std::regex_match(info.commit, std::regex("[0-9a-f]{8}"))) << info.commit;
    EXPECT_TRUE(std::regex_match(info.build_time, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << info.build_time;
    EXPECT_EQ(get_build_time(), info.build_time);
    EXPECT_EQ(info.version, kVersion);
    // Whole texts are compared, so the order of the keys counts too, as does build_time being
    // written as buildTime.
    EXPECT_EQ(json::to_text(info),
              fmt::format(R"({{"commit":"{}","dirty":{},"buildTime":"{}","version":"{}"}})", info.commit,
                          info.dirty ? "true" : "false", info.build_time, kVersion));
}

}  // namespace
}  // namespace wrenfold::host_info
