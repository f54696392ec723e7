#pragma once

// The telemetry start event ("LAUNCHER_START") and its hardware report, as
// the backend reads them: compact JSON, keys in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "analytics/gpu.hpp"
#include "platform/json/codec.hpp"
#include "platform/sysinfo/disks.hpp"
#include "platform/sysinfo/processors.hpp"

namespace wrenfold::analytics {

struct CpuInfo {
    std::string type;  // "INTEL", "AMD" or "Unknown"
    std::string name;
    std::uint64_t cores = 0;
    std::uint64_t frequency = 0;  // MHz
    static constexpr std::string_view json_name = "CpuInfo";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&CpuInfo::type>("type"), json::field<&CpuInfo::name>("name"),
                          json::field<&CpuInfo::cores>("cores"), json::field<&CpuInfo::frequency>("frequency")};
    }
};

struct GpuInfo {
    std::string type;  // a gpu::kind_text
    std::string name;
    std::uint64_t memory = 0;  // MiB
    static constexpr std::string_view json_name = "GpuInfo";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&GpuInfo::type>("type"), json::field<&GpuInfo::name>("name"),
                          json::field<&GpuInfo::memory>("memory")};
    }
};

struct DriveSpace {
    std::uint64_t total = 0;  // MiB over every disk
    std::uint64_t free = 0;   // MiB
    static constexpr std::string_view json_name = "DriveSpace";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&DriveSpace::total>("total"), json::field<&DriveSpace::free>("free")};
    }
};

struct HardwareInfo {
    CpuInfo cpu;
    GpuInfo gpu;
    DriveSpace drive_space;
    std::string ram;  // MiB as decimal digits
    static constexpr std::string_view json_name = "HardwareInfo";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&HardwareInfo::cpu>("cpu"), json::field<&HardwareInfo::gpu>("gpu"),
                          json::field<&HardwareInfo::drive_space>("driveSpace"),
                          json::field<&HardwareInfo::ram>("ram")};
    }
};

struct LauncherStartEvent {
    std::string launcher_version;
    std::string os;
    std::string hwid;
    std::string ip_address;
    HardwareInfo hardware_info;
    std::optional<std::string> country;
    std::string channel;  // "stable" or "beta"
    static constexpr std::string_view json_name = "LauncherStartEvent";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using E = LauncherStartEvent;
        return std::tuple{json::field<&E::launcher_version>("launcherVersion"), json::field<&E::os>("os"),
                          json::field<&E::hwid>("hwid"), json::field<&E::ip_address>("ipAddress"),
                          json::field<&E::hardware_info>("hardwareInfo"), json::field<&E::country>("country"),
                          json::field<&E::channel>("channel")};
    }
};

struct AnalyticsEvent {
    std::string analytics_type = "LAUNCHER_START";
    LauncherStartEvent data;
    static constexpr std::string_view json_name = "AnalyticsEvent";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&AnalyticsEvent::analytics_type>("analyticsType"),
                          json::field<&AnalyticsEvent::data>("data")};
    }
};

namespace launcher_start_event {

// "INTEL" for exactly "GenuineIntel", "AMD" for exactly "AuthenticAMD"
// (surrounding white space ignored), else "Unknown".
std::string_view cpu_type(std::string_view vendor_id);

// The sums of every disk's size and available space, in MiB.
DriveSpace drive_space(const std::vector<sysinfo::Disk>& disks);

// The report from the processors (at least one), the memory in bytes, the
// disks and the chosen adapter.
HardwareInfo hardware_info(const std::vector<sysinfo::Processor>& processors, std::uint64_t memory_bytes,
                           const std::vector<sysinfo::Disk>& disks, const gpu::Adapter& adapter);

}  // namespace launcher_start_event

}  // namespace wrenfold::analytics
