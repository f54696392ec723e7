#pragma once

// The graphics adapter the start event reports: every card of the Linux DRM
// tree, named from the PCI id database when one is installed, and the one
// with the most video memory (a discrete card over an Intel one on a tie).
// Only files are read; the work blocks, so callers run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::analytics::gpu {

enum class GpuKind { NVIDIA, AMD, INTEL, APPLE, OTHER, UNKNOWN };

// "NVIDIA", "AMD", "INTEL", "APPLE", "OTHER", "UNKNOWN".
std::string_view kind_text(GpuKind kind);
GpuKind kind_of_vendor(std::uint32_t vendor);

struct Adapter {
    std::string name;
    std::uint64_t memory = 0;  // MiB; 0 when unknown
    GpuKind kind = GpuKind::UNKNOWN;
    bool operator==(const Adapter&) const = default;
};

// name "Unknown", memory 0, kind UNKNOWN: what is reported without any card.
Adapter placeholder();

// The device's name under `vendor` in pci.ids text, if listed there.
std::optional<std::string> pci_ids_name(std::string_view pci_ids, std::uint32_t vendor, std::uint32_t device);

// The adapter to report among `adapters`: the greatest (memory, not Intel),
// the later one on a full tie; nothing for an empty list.
std::optional<Adapter> pick(const std::vector<Adapter>& adapters);

namespace linux_sysfs {

// A hexadecimal id file as the kernel writes it ("0x10de\n").
std::optional<std::uint32_t> read_hex_id(const std::filesystem::path& file);

// The card whose "device" directory is `device_dir`; nothing without a
// readable vendor id.
std::optional<Adapter> read_adapter(const std::filesystem::path& device_dir,
                                    const std::optional<std::string>& pci_ids);

// Every readable "cardN" of "<root>/sys/class/drm", in listing order, named
// from "<root>/usr/share/hwdata/pci.ids" or "<root>/usr/share/misc/pci.ids".
std::vector<Adapter> enumerate(const std::filesystem::path& root = "/");

}  // namespace linux_sysfs

// The adapter to report; the placeholder, with a warning, when no card could
// be read. Never fails.
Adapter detect(const std::filesystem::path& root = "/");

}  // namespace wrenfold::analytics::gpu
