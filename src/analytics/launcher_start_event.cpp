/*
 * Converts raw processor, memory, disk and adapter readings into the start event's hardware
 * report, with pure functions that bring byte counts down to whole MiB.
 */
#include "analytics/launcher_start_event.hpp"

#include "platform/unicode/unicode.hpp"

namespace wrenfold::analytics::launcher_start_event {

namespace {
constexpr std::uint64_t kMiB = 1'048'576;
}

std::string_view cpu_type(std::string_view vendor_id) {
    const auto v = unicode::trim(vendor_id);
    if (v == "GenuineIntel") return "INTEL";
    if (v == "AuthenticAMD") return "AMD";
    return "Unknown";
}

DriveSpace drive_space(const std::vector<sysinfo::Disk>& disks) {
    // Summed in bytes first: per-disk rounding would lose up to a MiB each.
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    for (const auto& d : disks) {
        total += d.space.total_bytes;
        available += d.space.available_bytes;
    }
    // Two disks with 1.5 MiB free each give 3 here, where rounding each one first would give 2.
    return {total / kMiB, available / kMiB};
}

HardwareInfo hardware_info(const std::vector<sysinfo::Processor>& processors, std::uint64_t memory_bytes,
                           const std::vector<sysinfo::Disk>& disks, const gpu::Adapter& adapter) {
    // front() on an empty list is undefined behaviour, so callers must check first. The first
    // processor's vendor, brand and clock stand for the whole machine.
    const auto& first = processors.front();
    HardwareInfo out;
    out.cpu = {std::string(cpu_type(first.vendor_id)), std::string(unicode::trim(first.brand)),
               processors.size(), first.frequency_mhz};
    out.gpu = {std::string(gpu::kind_text(adapter.kind)), adapter.name, adapter.memory};
    out.drive_space = drive_space(disks);
    out.ram = std::to_string(memory_bytes / kMiB);
    return out;
}

}  // namespace wrenfold::analytics::launcher_start_event
