#pragma once

// What the system says about itself: the distribution ("os-release"), the
// kernel release and the machine identifier. Every reader takes the root of
// the tree it reads, so tests can hand it a fake one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::sysinfo {

// NAME and VERSION_ID of os-release; empty texts where a value is missing.
struct OsRelease {
    std::string name;
    std::string version;
};
OsRelease parse_os_release(std::string_view text);
// "<root>/etc/os-release", else "<root>/usr/lib/os-release"; empty texts
// when neither reads.
OsRelease read_os_release(const std::filesystem::path& root = "/");

// The kernel release ("6.1.0-18-amd64"): "<root>/proc/sys/kernel/osrelease",
// and for the real root uname(2) when that file cannot be read; nothing when
// neither answers.
std::optional<std::string> kernel_version(const std::filesystem::path& root = "/");

// The machine identifier of "<root>/etc/machine-id", else
// "<root>/var/lib/dbus/machine-id", with white space trimmed; nothing when
// neither holds one.
std::optional<std::string> machine_id(const std::filesystem::path& root = "/");

}  // namespace wrenfold::sysinfo
