#pragma once

// The disks of the machine: block devices that are mounted, each device
// once, with the size and free space of its file system.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::sysinfo {

struct Mount {
    std::string device;                // "/dev/nvme0n1p2"
    std::filesystem::path mount_point;  // octal escapes of the mount table undone
};

// The mounts of block devices ("/dev/..."), in table order, each device only
// at its first mount point (bind mounts and subvolumes would count it twice).
std::vector<Mount> parse_block_mounts(std::string_view mounts_table);

struct Space {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;  // free to an unprivileged user
};

// statvfs(2) of a mount point; nothing when the call fails.
std::optional<Space> file_system_space(const std::filesystem::path& mount_point);

using SpaceProbe = std::function<std::optional<Space>(const std::filesystem::path&)>;

struct Disk {
    std::string device;
    std::filesystem::path mount_point;
    Space space;
};

// The block-device mounts of "<root>/proc/self/mounts" (else
// "<root>/proc/mounts") with their space; mounts whose probe fails are left
// out. Blocking.
std::vector<Disk> disks(const std::filesystem::path& root = "/", const SpaceProbe& probe = file_system_space);

}  // namespace wrenfold::sysinfo
