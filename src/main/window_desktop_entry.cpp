/*
 * Builds the text of a per-user desktop entry, picks the program and icon it should name, and
 * writes both under a data folder. The lookups only read the file system and the environment;
 * install_desktop_entry takes such results as plain arguments and does the writing. The entry on
 * disk doubles as the record of earlier work: while its text still matches, neither the file nor
 * the link handler is touched again.
 */
#include "main/window_desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>

#include "config/folders.hpp"
#include "platform/desktop/appimage.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/read_bounded.hpp"
#include "platform/text.hpp"

namespace wrenfold::main {

namespace fs = std::filesystem;

namespace {

// What is read back of an entry or icon already in the user's folders before
// it is compared: ours are a few KiB.
constexpr std::size_t kReadLimit = 1024 * 1024;

// An Exec argument quoted as the desktop entry format asks: in double quotes,
// with ", `, $ and \ escaped by a backslash, % doubled; then the string
// escaping of the value itself doubles every backslash.
std::string exec_argument(const std::string& arg) {
    // The second pass has to come last, because it also doubles the backslashes the first one
    // added. A path /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b"; a backslash in the path
    // ends up as four.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Works on the path's text alone: /usr/bin/app gives /usr/share.
fs::path share_dir_of(const fs::path& executable) {
    return executable.parent_path().parent_path() / "share";
}

fs::path icon_path_under(const fs::path& data_dir) {
    return data_dir / "icons" / "hicolor" / "scalable" / "apps" / (std::string(kApplicationId) + ".svg");
}

// Writes `text` at `file` unless it holds that already; true when written.
bool write_if_changed(const fs::path& file, const std::string& text) {
    // A file that could not be read gives an empty optional, which equals no string, so it is
    // written.
    if (paths::try_read_file(file, kReadLimit) == text) return false;
    std::error_code ec;
    // The error is not looked at here: a folder that could not be made shows up as a failed write
    // just below.
    fs::create_directories(file.parent_path(), ec);
    if (const int code = paths::write_atomically(file, text, paths::temp_beside(file), 0644)) {
        log::get("main")->warn("Could not write {}: {}", file.string(), text::os_error(code));
        return false;
    }
    return true;
}

// GIO records the choice in the user's mimeapps.list, as every desktop reads it.
void register_link_handler() {
    // GIO finds the entry by its name in the data folders, so the file has to be on disk before
    // this call. Passing data() as a C string relies on the constant being a view of a whole
    // literal, with its terminating null.
    GDesktopAppInfo* info = g_desktop_app_info_new(kDesktopEntryName.data());
    if (!info) {
        log::get("main")->warn("The desktop does not see the entry {} just written", kDesktopEntryName);
        return;
    }
    GError* error = nullptr;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), kLinkType.data(), &error)) {
        log::get("main")->warn("Could not make Wrenfold the handler of wrenfold links: {}",
                               error ? error->message : "unknown error");
        g_clear_error(&error);
    }
    g_object_unref(info);
}

}  // namespace

// The same path gives the same text, so a program that has moved changes the Exec line and causes
// a rewrite. The %u stays outside the quoted argument, since field codes may not stand inside
// quotes.
std::string desktop_entry_text(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Wrenfold\n"
           "GenericName=Game Launcher\n"
           "Comment=Install, update and play Minecraft: Java Edition\n"
           "Exec=" +
           exec_argument(executable.string()) +
           " %u\n"
           "Icon=" +
           std::string(kApplicationId) +
           "\n"
           "Terminal=false\n"
           "Categories=Game;\n"
           "Keywords=Minecraft;launcher;mods;modpacks;\n"
           "MimeType=" +
           std::string(kLinkType) +
           ";\n"
           "StartupNotify=true\n"
           "StartupWMClass=" +
           std::string(kApplicationId) + "\n";
}

std::optional<fs::path> own_entry_program(const fs::path& executable, const char* appimage, const char* appdir,
                                          const std::vector<fs::path>& data_dirs) {
    std::error_code ec;
    appimage = desktop::appimage_of(executable, appimage, appdir);
    // The path becomes part of the entry's text, which has to be UTF-8; any other value falls
    // through to the checks on the executable.
    if (appimage && *appimage && text::is_valid_utf8(appimage)) {
        const fs::path file(appimage);
        if (file.is_absolute() && fs::is_regular_file(file, ec)) return file;
    }
    const fs::path share = share_dir_of(executable);
    // Both conditions are needed: a share folder with an entry that the desktop does not search
    // still gets an entry of its own. The folders are compared by identity, so a symbolic link
    // matches, and one that does not exist counts as different instead of throwing.
    if (fs::is_regular_file(share / "applications" / kDesktopEntryName, ec))
        for (const auto& dir : data_dirs)
            if (fs::equivalent(share, dir, ec)) return std::nullopt;
    return executable;
}

std::vector<fs::path> desktop_data_dirs() {
    std::vector<fs::path> dirs{g_get_user_data_dir()};
    // GLib ends the array with a null pointer and keeps the strings; the paths are copies.
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir) dirs.emplace_back(*dir);
    return dirs;
}

std::optional<fs::path> bundled_icon(const fs::path& executable, const fs::path& fallback) {
    std::error_code ec;
    for (const auto& icon : {icon_path_under(share_dir_of(executable)), fallback})
        if (!icon.empty() && fs::is_regular_file(icon, ec)) return icon;
    return std::nullopt;
}

// Test the result for empty before installing: joined to an empty path, the entry's path would be
// relative to the working directory.
fs::path user_data_home() {
    const auto base = config::folders::resolve_base_dir(std::getenv("XDG_DATA_HOME"), config::folders::home_dir());
    return base.value_or(fs::path());
}

bool install_desktop_entry(const fs::path& data_home, const fs::path& executable,
                           const std::optional<fs::path>& icon) {
    if (icon) {
        // The icon is optional work: failing to read or write it neither stops the entry nor
        // changes the result.
        if (const auto svg = paths::try_read_file(*icon, kReadLimit))
            write_if_changed(icon_path_under(data_home), *svg);
    }
    if (!write_if_changed(data_home / "applications" / kDesktopEntryName, desktop_entry_text(executable)))
        return false;
    // Reached only after a fresh write, so a different handler the user chose later survives
    // further starts with an unchanged entry.
    register_link_handler();
    return true;
}

}  // namespace wrenfold::main
