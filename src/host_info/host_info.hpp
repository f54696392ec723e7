#pragma once

// Read-only facts about the host and about the launcher's own build (its
// version is kVersion, from host_info/version.hpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host_info/version.hpp"
#include "platform/json/codec.hpp"
#include "platform/sysinfo/os.hpp"

namespace wrenfold::host_info {

// The operating system's name and version as /etc/os-release gives them
// (NAME and VERSION_ID); empty texts where a value is missing.
using OsRelease = sysinfo::OsRelease;
OsRelease parse_os_release(std::string_view text);
// /etc/os-release, else /usr/lib/os-release; empty texts when neither reads.
OsRelease read_os_release();

// Answer of `get_host_info`: exactly three texts, the operating-system name,
// its version and the processor architecture (always "x86_64").
std::vector<std::string> get_host_info();

// Answer of `get_available_ram`: total physical memory in MiB, rounded down,
// read afresh on each call (0 when it cannot be read).
std::uint64_t get_available_ram();

// Facts fixed when the launcher was built.
struct BuildInfo {
    std::string commit;      // short revision, 8 lower-case hex digits
    bool dirty = false;      // the source tree had uncommitted changes
    std::string build_time;  // "YYYY-MM-DD HH:MM:SS"
    // The release version a player quotes in a report (kVersion); last, so
    // that readers of the first three keys see them where they were.
    std::string version{kVersion};
    static constexpr std::string_view json_name = "BuildInfo";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&BuildInfo::commit>("commit"), json::field<&BuildInfo::dirty>("dirty"),
                          json::field<&BuildInfo::build_time>("buildTime"),
                          json::field<&BuildInfo::version>("version")};
    }
};

// Answers of `get_build_info` and `get_build_time`.
const BuildInfo& get_build_info();
const std::string& get_build_time();

}  // namespace wrenfold::host_info
