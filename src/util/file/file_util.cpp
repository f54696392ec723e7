/*
 * Picks the user's data directory from the environment and derives the launcher, game and log
 * directories from it. Only build_file_util() creates anything; the other functions just compute
 * paths.
 */
#include "util/file/file_util.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace wrenfold::util::file {

namespace fs = std::filesystem;

fs::path resolve_base_dir(const char* xdg_data_home, const char* home, const char* tmpdir) {
    // A relative value is passed over: "data" with a home of "/home/user" gives
    // "/home/user/.local/share".
    if (xdg_data_home && *xdg_data_home && fs::path(xdg_data_home).is_absolute()) return xdg_data_home;
    if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".local" / "share";
    if (tmpdir && *tmpdir) return tmpdir;
    return "/tmp";
}

fs::path base_dir() {
    return resolve_base_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), std::getenv("TMPDIR"));
}

FileUtil build_file_util() {
    const auto log = log::get("util::file");
    const fs::path base = base_dir();
    FileUtil out{base / ".wrenfold", base / ".minecraft"};
    std::error_code ec;
    // An existing directory is no error. A failure is logged and not thrown, so the returned paths
    // may name directories that do not exist.
    fs::create_directories(out.launcher_dir, ec);
    if (ec)
        log->error("Failed to create Wrenfold directory {}: {}", text::quoted(out.launcher_dir),
                   text::os_error(ec));
    ec.clear();
    fs::create_directories(out.minecraft_dir, ec);
    if (ec)
        log->error("Failed to create Minecraft directory {}: {}", text::quoted(out.minecraft_dir),
                   text::os_error(ec));
    return out;
}

fs::path logs_dir() {
    return base_dir() / "Wrenfold" / "logs";
}

}  // namespace wrenfold::util::file
