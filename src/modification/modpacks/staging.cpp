/*
 * Keeps downloaded pack archives ready between planning and applying an update, and clears out
 * folders that were left behind. Paths are derived from the installation id alone; write_staged
 * stores the description that take_staged later checks before it hands the archive out.
 * update_lock gives callers one shared mutex per installation. The start-up sweep goes through two
 * roots with different tests: age alone for staging folders; name, owner, age and a free lock for
 * temporary ones.
 */
#include "modification/modpacks/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "config/folders.hpp"
#include "installation/snapshot/dir_key.hpp"
#include "modification/modpacks/logger.hpp"
#include "platform/error.hpp"
#include "platform/json/indent.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::modification::modpacks {

namespace fs = std::filesystem;

// Reads the launcher folder at each call, so the folders must be set up before any staging path is
// asked for.
fs::path staging_root() {
    return config::folders::FILE_UTIL->launcher_dir / "staging";
}

fs::path staging_dir(std::string_view installation_id) {
    return staging_root() / installation::snapshot::dir_key(installation_id);
}

fs::path staged_manifest(std::string_view installation_id) {
    return staging_dir(installation_id) / kStagedName;
}

void write_staged(std::string_view installation_id, const StagedPack& staged) {
    const fs::path path = staged_manifest(installation_id);
    // The temporary file lies beside the target, which keeps the final rename within one file
    // system.
    const std::string text = json::to_indented_text(staged);
    paths::write_atomically_or_throw(path, text, paths::unique_temp_beside(path), 0644,
                                     "Failed to write " + path.string());
}

std::optional<std::pair<ModpackMeta, fs::path>> take_staged(std::string_view installation_id,
                                                           std::string_view version_id) {
    // A missing, unreadable or malformed description, or one for another version, gives none
    // instead of an error; the caller can then download afresh.
    const auto text = paths::try_read_file(staged_manifest(installation_id));
    if (!text) return std::nullopt;
    StagedPack staged;
    try {
        staged = json::from_text<StagedPack>(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (staged.meta.version_id != version_id) return std::nullopt;
    // Only the one name planning writes: a description cannot point elsewhere.
    if (staged.archive != kArchiveName) return std::nullopt;
    // Built from the constant again, so no text read from the file becomes part of the path.
    fs::path archive = staging_dir(installation_id) / kArchiveName;
    std::error_code ec;
    // symlink_status does not follow links: a link named like the archive is refused, and a
    // missing file fails the same test.
    if (!fs::is_regular_file(fs::symlink_status(archive, ec))) return std::nullopt;
    return std::pair{std::move(staged.meta), std::move(archive)};
}

awaitable<std::shared_ptr<runtime::AsyncMutex>> update_lock(std::string installation_id) {
    // Guards the map just for the lookup. The mutex handed back is not locked yet; the caller
    // locks it and may wait on it without holding up other installations.
    auto guard = co_await UPDATE_LOCKS.mutex.lock();
    auto it = UPDATE_LOCKS.locks.find(installation_id);
    if (it == UPDATE_LOCKS.locks.end())
        it = UPDATE_LOCKS.locks.emplace(std::move(installation_id), std::make_shared<runtime::AsyncMutex>()).first;
    co_return it->second;
}

std::vector<fs::path> stale_staging_dirs(const fs::path& root, std::chrono::system_clock::time_point now) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // A root that does not exist yet ends here with an empty list.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        struct stat st {};
        // Not followed: a link in the staging root is no staging folder.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // After the clock was set back, a folder can seem to come from the future; its age is
        // unknown, so it stays.
        if (modified > now) continue;
        // The age is cut to whole seconds: 86400.9 s counts as 86400 and stays, 86401 s goes.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - modified) > kStagingMaxAge) out.push_back(path);
    }
    // A failed read ends the listing; the entries read so far still count.
    return out;
}

void remove_stale_staging(const fs::path& root, std::chrono::system_clock::time_point now) {
    // The list is complete before the first removal, so deleting does not disturb a directory
    // being read.
    for (const fs::path& dir : stale_staging_dirs(root, now)) {
        if (int err = paths::remove_tree(dir))
            logger()->warn("Failed to remove abandoned staging directory {}: {}", text::quoted(dir),
                           std::generic_category().message(err));
    }
}

fs::path temp_root() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : base;
}

namespace {

bool is_temp_dir_name(std::string_view name) {
    // The prefix has 17 characters, so a matching name has exactly 23.
    return name.size() == kTempDirPrefix.size() + 6 && name.starts_with(kTempDirPrefix);
}

// Taking the lock proves that no installation holds the folder.
bool unheld(const fs::path& dir, const struct stat& seen) {
    // A link or plain file put in place since the lstat fails to open and counts as held.
    // O_CLOEXEC keeps a child process from inheriting the descriptor and, with it, the lock.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // LOCK_NB fails at once instead of waiting for a running installation. Device and inode must
    // match the earlier lstat, or another folder has taken the name.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_dev == seen.st_dev &&
                      st.st_ino == seen.st_ino;
    ::close(fd);
    return free;
}

}  // namespace

void remove_stale_temp_dirs(const fs::path& root, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (!is_temp_dir_name(path.filename().string())) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // The inode change time, unlike the modification time, cannot be set back by a program
        // that restores old file times.
        const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec));
        // Exactly 3600 s still stays. Writes deeper in the tree do not renew the folder's own
        // time, so a long installation can look old; the lock test below covers that.
        if (changed > now || now - changed <= kTempDirMaxAge) continue;
        if (!unheld(path, st)) continue;
        if (int err = paths::remove_tree(path))
            logger()->warn("Failed to remove abandoned modpack folder {}: {}", text::quoted(path),
                           std::generic_category().message(err));
    }
}

awaitable<void> sweep_stale_staging() {
    // Taken once, so both sweeps measure age from the same moment.
    const auto now = std::chrono::system_clock::now();
    const fs::path root = staging_root();
    const fs::path temp = temp_root();
    const auto sweep = [root, temp, now] {
        remove_stale_staging(root, now);
        remove_stale_temp_dirs(temp, now);
    };
    co_await runtime::spawn_blocking(sweep);
}

}  // namespace wrenfold::modification::modpacks
