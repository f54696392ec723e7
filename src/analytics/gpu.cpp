/*
 * Finds the machine's graphics adapters under sysfs and picks one for the hardware report. detect
 * has enumerate walk the card directories, read_adapter turns each into a name, a memory size in
 * MiB and a vendor kind, and pick chooses among them. Names come from a pci.ids file when one
 * lists the device, otherwise from the vendor and device id. Unreadable files lead to weaker
 * values or a skipped card, and with no card left the result is the placeholder.
 */
#include "analytics/gpu.hpp"

#include <charconv>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/text.hpp"
#include "platform/text_lines.hpp"
#include "platform/unicode/unicode.hpp"

namespace wrenfold::analytics::gpu {

namespace {

std::string_view without_space(std::string_view s) {
    return unicode::trim(s);
}

// Lower-case hexadecimal of at least four digits, as pci.ids writes ids.
std::string id_key(std::uint32_t id) {
    return fmt::format("{:04x}", id);
}

std::optional<std::string> read_pci_ids(const std::filesystem::path& root) {
    // The paths are relative on purpose: joining an absolute path with "/" would discard root. The
    // first file that is readable and valid UTF-8 wins.
    for (const char* path : {"usr/share/hwdata/pci.ids", "usr/share/misc/pci.ids"}) {
        auto text = paths::try_read_file(root / path);
        if (text && text::is_valid_utf8(*text)) return text;
    }
    return std::nullopt;
}

std::uint64_t read_vram_mib(const std::filesystem::path& file) {
    const auto text = paths::try_read_file(file);
    if (!text) return 0;
    auto digits = without_space(*text);
    // std::from_chars takes no leading plus sign, so one is removed first.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t bytes = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
    // The whole text must be one number that fits; anything else counts as 0, the same as a
    // missing file. A valid 8589934592 gives 8192 MiB.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
    return bytes / 1'048'576;
}

// Accepts "card0" or "card12" but not a bare "card", nor connector entries such as
// "card0-HDMI-A-1", which would list the same card again.
bool is_card_name(std::string_view name) {
    if (!name.starts_with("card") || name.size() == 4) return false;
    for (const char c : name.substr(4))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string_view kind_text(GpuKind kind) {
    switch (kind) {
        case GpuKind::NVIDIA: return "NVIDIA";
        case GpuKind::AMD: return "AMD";
        case GpuKind::INTEL: return "INTEL";
        case GpuKind::APPLE: return "APPLE";
        case GpuKind::OTHER: return "OTHER";
        case GpuKind::UNKNOWN: break;
    }
    return "UNKNOWN";
}

GpuKind kind_of_vendor(std::uint32_t vendor) {
    switch (vendor) {
        case 0x10DE: return GpuKind::NVIDIA;
        case 0x1002:
        case 0x1022: return GpuKind::AMD;
        case 0x8086: return GpuKind::INTEL;
        case 0x106B: return GpuKind::APPLE;
        case 0: return GpuKind::UNKNOWN;
        default: return GpuKind::OTHER;
    }
}

Adapter placeholder() {
    return {"Unknown", 0, GpuKind::UNKNOWN};
}

// Scans for the vendor's line, then for the device inside that vendor's block. For 0x10de and
// 0x2684 the keys are "10de" and "\t2684". Subsystem lines start with two tabs and so can't match
// the device key.
std::optional<std::string> pci_ids_name(std::string_view text, std::uint32_t vendor, std::uint32_t device) {
    const auto vendor_key = id_key(vendor);
    const auto device_key = "\t" + id_key(device);
    bool in_vendor = false;
    while (!text.empty()) {
        auto line = text::take_line(text);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!in_vendor) {
            in_vendor = line.starts_with(vendor_key);
            continue;
        }
        // An empty line or one with neither tab nor "#" ends the vendor's block. Reading on could
        // match the same device id under another vendor.
        if (line.empty() || (line[0] != '\t' && line[0] != '#')) return std::nullopt;
        if (line.starts_with(device_key)) return std::string(without_space(line.substr(device_key.size())));
    }
    return std::nullopt;
}

std::optional<Adapter> pick(const std::vector<Adapter>& adapters) {
    const Adapter* best = nullptr;
    for (const auto& a : adapters) {
        // Memory decides first and a non-Intel kind breaks ties: with 0 MiB on both, an AMD card
        // beats an Intel one, but an Intel card with more memory still wins. On a full tie ">="
        // takes the later adapter.
        const auto key = [](const Adapter& x) { return std::tuple(x.memory, x.kind != GpuKind::INTEL); };
        if (!best || key(a) >= key(*best)) best = &a;
    }
    if (!best) return std::nullopt;
    return *best;
}

namespace linux_sysfs {

std::optional<std::uint32_t> read_hex_id(const std::filesystem::path& file) {
    const auto text = paths::try_read_file(file);
    if (!text) return std::nullopt;
    auto digits = without_space(*text);
    // std::from_chars in base 16 doesn't skip "0x", so "0x10de" must lose its prefix or parsing
    // would stop at the "x".
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, 16);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

std::optional<Adapter> read_adapter(const std::filesystem::path& device_dir,
                                    const std::optional<std::string>& pci_ids) {
    const auto vendor = read_hex_id(device_dir / "vendor");
    // Without a vendor id the entry is no adapter; a missing device id only weakens the name to
    // the vendor's text.
    if (!vendor) return std::nullopt;
    const auto device = read_hex_id(device_dir / "device");
    Adapter out;
    out.kind = kind_of_vendor(*vendor);
    if (!device) {
        out.name = std::string(kind_text(out.kind));
    } else if (auto listed = pci_ids ? pci_ids_name(*pci_ids, *vendor, *device) : std::nullopt) {
        out.name = std::move(*listed);
    } else {
        // With no listed name the text looks like "NVIDIA 0x2684".
        out.name = fmt::format("{} 0x{:04x}", kind_text(out.kind), *device);
    }
    out.memory = read_vram_mib(device_dir / "mem_info_vram_total");
    return out;
}

std::vector<Adapter> enumerate(const std::filesystem::path& root) {
    std::vector<Adapter> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(root / "sys/class/drm", ec);
    if (ec) return out;
    // Loaded once and shared by all cards, as each lookup scans the text from its start.
    const auto pci_ids = read_pci_ids(root);
    // An error while advancing ends the walk, and the adapters found so far are still returned.
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) break;
        if (!is_card_name(text::lossy_utf8(it->path().filename().native()))) continue;
        if (auto adapter = read_adapter(it->path() / "device", pci_ids)) out.push_back(std::move(*adapter));
    }
    return out;
}

}  // namespace linux_sysfs

Adapter detect(const std::filesystem::path& root) {
    auto best = pick(linux_sysfs::enumerate(root));
    if (best) return std::move(*best);
    log::get("analytics::gpu")->warn("analytics: no graphics adapters under /sys/class/drm");
    return placeholder();
}

}  // namespace wrenfold::analytics::gpu
