#pragma once

// The Java installations of the machine, as the user interface lists them,
// and the test of one Java executable that the user picks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "java/discovery.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::java {

// One Java executable that answered "-version".
struct JavaInstallation {
    std::string path;  // canonical where it resolves, as UTF-8 text
    std::string version;
    std::uint8_t major_version = 0;
    std::string arch;  // "x86", "x86_64" or "aarch64"
    std::string vendor;
    bool is_64bit = false;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "JavaInstallation";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&JavaInstallation::path>("path"),
                          json::field<&JavaInstallation::version>("version"),
                          json::field<&JavaInstallation::major_version>("major_version"),
                          json::field<&JavaInstallation::arch>("arch"),
                          json::field<&JavaInstallation::vendor>("vendor"),
                          json::field<&JavaInstallation::is_64bit>("is_64bit")};
    }
    friend bool operator==(const JavaInstallation&, const JavaInstallation&) = default;
};

// The text between `version "` and the next `"`; nothing when either is missing.
std::optional<std::string> parse_version_string(std::string_view output);

// 17 for "17.0.8", 8 for "1.8.0_382"; 0 when the leading piece (or the one
// after a leading "1") is not a whole number up to 255, as in "21-ea".
std::uint8_t parse_major_version(std::string_view version);

// The vendor that a "-version" output names, or "Unknown".
std::string parse_vendor(std::string_view output);

// `path` without a leading "\\?\".
std::string strip_extended_prefix(std::string_view path);

// Runs `candidate -version` and reads what it says; nothing when it cannot be
// run, fails, or prints no version.
boost::asio::awaitable<std::optional<JavaInstallation>> validate_java_candidate(std::filesystem::path candidate);

// Every candidate validated at once; each executable once, newest major
// first, then by path. Never fails.
boost::asio::awaitable<std::vector<JavaInstallation>> scan_java_installations();
boost::asio::awaitable<std::vector<JavaInstallation>> scan_java_installations(discovery::SearchRoots roots);

// What `path -version` writes to standard error; nothing when the path is no
// executable regular file or the run fails.
boost::asio::awaitable<std::optional<std::string>> check_java_path(std::string path);

// The "java" that the search path leads to, as "which" tells; nothing when
// "which" cannot be run or finds none.
boost::asio::awaitable<std::optional<std::string>> get_common_java();

}  // namespace wrenfold::java
