/*
 * Reads small system text files below a given root and reduces them to plain strings. Each reader
 * tries its sources in a fixed order and takes the first that answers. The os-release parser works
 * on text alone, while the kernel release and machine identifier share a helper that trims the
 * text and treats a blank file like an unreadable one.
 */
#include "platform/sysinfo/os.hpp"

#include <sys/utsname.h>

#include "platform/paths/read_file.hpp"
#include "platform/text_lines.hpp"

namespace wrenfold::sysinfo {

namespace {

// The value of a os-release line: quotes removed, backslash escapes undone.
std::string unquote(std::string_view v) {
    // The length check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char q = v.front();
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Only double quotes have escapes: "a\"b" gives a"b, while within single quotes the
            // backslash stays.
            if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

std::string_view trim_space(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::string> first_line_of(const std::filesystem::path& path) {
    const auto text = paths::try_read_file(path);
    if (!text) return std::nullopt;
    const auto value = trim_space(*text);
    // Reporting nothing here lets the callers move on to their fallback.
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
    OsRelease out;
    while (!text.empty()) {
        std::string_view line = text::take_line(text);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto eq = line.find('=');
        // Splitting at the first "=" leaves later ones in the value. If a key is repeated, the
        // last line wins.
        if (eq == std::string_view::npos || line.starts_with('#')) continue;
        const auto key = line.substr(0, eq);
        if (key == "NAME")
            out.name = unquote(line.substr(eq + 1));
        else if (key == "VERSION_ID")
            out.version = unquote(line.substr(eq + 1));
    }
    return out;
}

OsRelease read_os_release(const std::filesystem::path& root) {
    // The first file that reads is used alone, even if it lacks a key; the two are not merged.
    for (const char* path : {"etc/os-release", "usr/lib/os-release"})
        if (const auto text = paths::try_read_file(root / path)) return parse_os_release(*text);
    return {};
}

std::optional<std::string> kernel_version(const std::filesystem::path& root) {
    if (auto v = first_line_of(root / "proc/sys/kernel/osrelease")) return v;
    // uname describes the running machine, so its answer would be wrong for a fake tree.
    if (root != "/") return std::nullopt;
    struct utsname u {};
    if (::uname(&u) != 0 || u.release[0] == '\0') return std::nullopt;
    return std::string(u.release);
}

std::optional<std::string> machine_id(const std::filesystem::path& root) {
    if (auto id = first_line_of(root / "etc/machine-id")) return id;
    return first_line_of(root / "var/lib/dbus/machine-id");
}

}  // namespace wrenfold::sysinfo
