/*
 * Turns the kernel's mount table into a list of disks with their sizes. The table is parsed first,
 * keeping one mount per device, and then each mount point is handed to the probe, which by default
 * asks statvfs. An unreadable table gives an empty list.
 */
#include "platform/sysinfo/disks.hpp"

#include <sys/statvfs.h>

#include <set>

#include "platform/paths/read_file.hpp"
#include "platform/text_lines.hpp"

namespace wrenfold::sysinfo {

namespace {

// The mount table writes blanks, tabs, newlines and backslashes as "\ooo".
std::string unescape_mount_field(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto oct = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs three octal digits after the backslash, else it is copied as it stands. For "\040"
        // the sum is 0*64 + 4*8 + 0 = 32, a space.
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

}  // namespace

std::vector<Mount> parse_block_mounts(std::string_view table) {
    std::vector<Mount> out;
    std::set<std::string> seen;
    while (!table.empty()) {
        const auto line = text::take_line(table);
        const auto sp1 = line.find(' ');
        // Fields are split at the raw spaces before unescaping, so an escaped space inside a path
        // does not end the field.
        if (sp1 == std::string_view::npos) continue;
        const auto sp2 = line.find(' ', sp1 + 1);
        auto device = unescape_mount_field(line.substr(0, sp1));
        const auto point = line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
        if (!device.starts_with("/dev/") || point.empty()) continue;
        // Checked last, so a line rejected above does not use up its device's one entry.
        if (!seen.insert(device).second) continue;
        out.push_back({std::move(device), unescape_mount_field(point)});
    }
    return out;
}

std::optional<Space> file_system_space(const std::filesystem::path& mount_point) {
    struct statvfs st {};
    if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is zero.
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return Space{static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
}

std::vector<Disk> disks(const std::filesystem::path& root, const SpaceProbe& probe) {
    auto table = paths::try_read_file(root / "proc/self/mounts");
    if (!table) table = paths::try_read_file(root / "proc/mounts");
    if (!table) return {};
    std::vector<Disk> out;
    for (auto& m : parse_block_mounts(*table)) {
        // The probe gets the mount point as the table gives it, without `root` in front. It runs
        // before the move below, which empties the path.
        const auto space = probe(m.mount_point);
        if (!space) continue;
        out.push_back({std::move(m.device), std::move(m.mount_point), *space});
    }
    return out;
}

}  // namespace wrenfold::sysinfo
