/*
 * Decides where the launcher's data and the game folder live: under XDG_DATA_HOME, else under the
 * home folder, else in a private temporary folder. base_dir makes that choice, and build_file_util
 * places both folders beneath it and creates them. lock_file and logs_dir ask base_dir directly,
 * while operations_dir and temp_dir go through FILE_UTIL.
 */
#include "config/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace wrenfold::config::folders {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLauncherDirName = ".wrenfold";

// Refuses null, empty and relative values, so a setting such as "data" falls through to the next
// choice instead of depending on the working directory.
bool is_absolute(const char* value) {
    return value && *value && fs::path(value).is_absolute();
}

// A real folder (not a link) owned by this user, closed to everyone else.
bool is_private_folder(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    // Any group or other permission bit fails the test: 0700 passes, 0750 leaves 050 and does not.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

fs::path resolve_home_dir(const char* home_env, uid_t uid) {
    if (is_absolute(home_env)) return home_env;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit; the buffer then starts at 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small. From 16384 bytes, six doublings reach the limit
        // of 1 MiB, where the last attempt is made.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // pw_dir points into buffer, so it has to be copied into a path before the function
        // returns.
        if (rc == 0 && found && is_absolute(found->pw_dir)) return found->pw_dir;
        return {};
    }
}

fs::path home_dir() {
    return resolve_home_dir(std::getenv("HOME"), ::getuid());
}

std::optional<fs::path> resolve_base_dir(const char* xdg_data_home, const fs::path& home) {
    if (is_absolute(xdg_data_home)) return fs::path(xdg_data_home);
    if (!home.empty() && home.is_absolute()) return home / ".local" / "share";
    return std::nullopt;
}

fs::path private_temp_dir(const fs::path& tmp) {
    const fs::path own = tmp / fmt::format("wrenfold-{}", ::geteuid());
    // An existing folder may come from an earlier run or belong to another user, so it is used
    // only after the check.
    if (::mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) {
        if (is_private_folder(own)) return own;
    }
    const auto log = log::get("config::folders");
    log->warn("{} is not a private folder of this user; using a fresh one", text::quoted(own));
    std::string pattern = (tmp / "wrenfold-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be writable, and creates the folder
    // with mode 0700.
    if (::mkdtemp(pattern.data())) return pattern;
    // Nothing can be made in the temporary directory; the folder named here
    // does not exist, so writes under it fail instead of landing elsewhere.
    log->error("Cannot create a private folder in {}: {}", text::quoted(tmp), text::last_os_error());
    return tmp / "wrenfold-unavailable" / fmt::format("{}", ::geteuid());
}

fs::path base_dir() {
    if (auto base = resolve_base_dir(std::getenv("XDG_DATA_HOME"), home_dir())) return std::move(*base);
    // Chosen once per process: mkdtemp makes a new name on each call, which would scatter the lock
    // file, logs and data over different folders.
    static const fs::path fallback = [] {
        const char* tmp = std::getenv("TMPDIR");
        return private_temp_dir(is_absolute(tmp) ? fs::path(tmp) : fs::path("/tmp"));
    }();
    return fallback;
}

FileUtil build_file_util() {
    const auto log = log::get("config::folders");
    const fs::path base = base_dir();
    FileUtil out{base / kLauncherDirName, base / ".minecraft"};
    std::error_code ec;
    // An existing folder is no error. After a real failure the path is still returned, so the
    // caller gets both paths regardless.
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

fs::path lock_file() {
    return base_dir() / kLauncherDirName / "wrenfold.lock";
}

fs::path operations_dir() {
    return FILE_UTIL->launcher_dir / "operations";
}

fs::path temp_dir() {
    return FILE_UTIL->launcher_dir / "tmp";
}

fs::path logs_dir() {
    // This is a separate folder beside ".wrenfold", and build_file_util does not create it.
    return base_dir() / "Wrenfold" / "logs";
}

}  // namespace wrenfold::config::folders
