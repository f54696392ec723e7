/*
 * Asks statvfs for the free bytes and turns a shortage into NoSpaceError for three kinds of write:
 * one of known size (require_free_space), one growing towards an unknown end (SpaceWatch) and a
 * batch (SpaceTally). A batch is first counted with add, then checked with require, which calls
 * require_free_space once per device.
 */
#include "platform/paths/free_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <utility>

#include "platform/text.hpp"

namespace wrenfold::paths {

std::uint64_t available_bytes(const std::filesystem::path& path) {
    // The folder a download or extraction writes into may not exist yet.
    std::filesystem::path probe = path.empty() ? std::filesystem::path(".") : path;
    for (;;) {
        struct statvfs st {};
        if (::statvfs(probe.c_str(), &st) == 0) {
            // Blocks times fragment size may exceed 64 bits, so the product is made in 128 and
            // capped.
            const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
            return bytes > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                       : static_cast<std::uint64_t>(bytes);
        }
        // Each failed look climbs one folder, whatever the error; "/" has no relative part and
        // ends the climb.
        if (!probe.has_relative_path() || probe == probe.parent_path()) break;
        probe = probe.parent_path();
    }
    return std::numeric_limits<std::uint64_t>::max();
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1000) return fmt::format("{} bytes", bytes);
    // The largest unit whose one-decimal figure stays below 1000 ("1.0 MB", never "1000.0 kB").
    static constexpr std::pair<double, const char*> units[] = {{1e3, "kB"}, {1e6, "MB"}, {1e9, "GB"}, {1e12, "TB"}};
    const double value = static_cast<double>(bytes);
    // The limit is 999.95 because one decimal rounds up from there: 999,949 bytes give "999.9 kB",
    // 999,950 give "1.0 MB". TB takes everything larger.
    for (const auto& [scale, name] : units)
        if (value / scale < 999.95 || name == units[3].second) return fmt::format("{:.1f} {}", value / scale, name);
    return {};
}

void require_free_space(const std::filesystem::path& folder, std::uint64_t needed, std::string_view what) {
    const std::uint64_t available = available_bytes(folder);
    if (needed <= available) return;
    throw NoSpaceError(fmt::format("Not enough free space in {}: {} needs {}, {} are free", text::quoted(folder), what,
                                   size_text(needed), size_text(available)),
                       needed, available);
}

void SpaceWatch::require(std::uint64_t written) {
    constexpr std::uint64_t kNearest = std::uint64_t{64} << 10;
    constexpr std::uint64_t kFarthest = std::uint64_t{64} << 20;
    // next_look_ starts at 0, so the first call always asks the file system.
    if (written < next_look_) return;
    const std::uint64_t available = available_bytes(folder_);
    if (available <= margin_)
        throw NoSpaceError(fmt::format("Not enough free space in {}: {} of unknown size has reached {}, and the {} "
                                       "still free are no more than the {} kept free",
                                       text::quoted(folder_), what_, size_text(written), size_text(available),
                                       size_text(margin_)),
                           written + margin_, available);
    // Cannot wrap, as the check above threw for anything up to the margin. With 132 MiB free and a
    // margin of 32, room is 100 MiB and the next look comes 50 MiB later; with 1 GiB free, the
    // half is capped at 64 MiB.
    const std::uint64_t room = available - margin_;
    next_look_ = written + std::clamp(room / 2, kNearest, kFarthest);
}

bool SpaceTally::add(const std::filesystem::path& folder, std::uint64_t bytes) {
    auto known = device_of_.find(folder);
    if (known == device_of_.end()) {
        struct stat st {};
        // A failed stat is not remembered and adds nothing to the sums, so a later add for the
        // folder tries again.
        if (::stat(folder.c_str(), &st) != 0) return false;
        known = device_of_.emplace(folder, st.st_dev).first;
    }
    auto& [where, sum] = needed_[known->second];
    // The first folder counted on a device stands for it in the later look and in the error
    // message.
    if (where.empty()) where = folder;
    sum += bytes;
    return true;
}

void SpaceTally::require(std::string_view what) const {
    for (const auto& [device, need] : needed_) require_free_space(need.first, need.second, what);
}

}  // namespace wrenfold::paths
