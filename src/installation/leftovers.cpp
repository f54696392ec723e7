#include "installation/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "installation/logger.hpp"
#include "installation/registry.hpp"
#include "platform/download/part_file.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation {

namespace fs = std::filesystem;

namespace {

// The folders of a game folder that game downloads write to.
constexpr const char* kDownloadFolders[] = {"libraries", "assets", "versions", "runtime"};
// Where a mod, pack or shader downloaded into an installation arrives.
constexpr const char* kContentFolders[] = {"mods", "resourcepacks", "shaderpacks"};

std::int64_t nanos(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Where downloads leave part files: the game downloads' folders of the shared
// game folder and of every installation's launch folder, and every
// installation's content folders; each once.
std::vector<fs::path> download_folders() {
    std::vector<fs::path> games{config::common_config::COMMON_CONFIG->lock()->get_minecraft_dir()};
    std::vector<fs::path> out;
    if (auto registry = lock_registry())
        for (const auto& i : (*registry)->installations) {
            if (i.launch_directory) games.emplace_back(*i.launch_directory);
            try {
                const fs::path game = i.game_directory_path();
                for (const char* folder : kContentFolders) out.push_back(game / folder);
            } catch (const std::exception&) {
                // An id that cannot be a folder has no folders to walk.
            }
        }
    for (const fs::path& game : games)
        for (const char* folder : kDownloadFolders) out.push_back(game / folder);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// A folder of this user's, made before `before`, that nobody holds locked.
bool abandoned_dir(const fs::path& path, std::int64_t before) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if (static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec >= before) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat held {};
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && held.st_dev == st.st_dev &&
                      held.st_ino == st.st_ino;
    ::close(fd);
    return free;
}

// Stands in the launcher folder while a run goes on: a run that ended
// cleanly took it away, and its downloads took their part files with them.
fs::path running_mark() {
    return config::folders::FILE_UTIL->launcher_dir / ".running";
}

}  // namespace

std::uint64_t remove_abandoned_temp_dirs(const fs::path& root, std::chrono::system_clock::time_point started) {
    const std::int64_t before = nanos(started);
    std::uint64_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!abandoned_dir(it->path(), before)) continue;
        if (const int rc = paths::remove_tree(it->path()); rc != 0 && rc != ENOENT)
            logger()->warn("Failed to remove the abandoned temporary folder {}: {}", text::quoted(it->path()),
                           text::os_error(rc));
        else
            ++removed;
    }
    return removed;
}

void mark_clean_end() {
    std::error_code ec;
    fs::remove(running_mark(), ec);
}

bool begin_run() {
    const fs::path mark = running_mark();
    std::error_code ec;
    const bool unclean = fs::exists(mark, ec) || ec;
    if (const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
    return unclean;
}

void remove_leftovers(std::chrono::system_clock::time_point started, bool walk_game_folders) {
    try {
        std::uint64_t parts = 0;
        if (walk_game_folders)
            for (const fs::path& folder : download_folders())
                parts += download::remove_abandoned_part_files(folder, started);
        const std::uint64_t dirs = remove_abandoned_temp_dirs(config::folders::temp_dir(), started);
        if (parts != 0 || dirs != 0)
            logger()->info("Removed {} unfinished download(s) and {} temporary folder(s) left by an earlier run", parts,
                           dirs);
    } catch (const std::exception& e) {
        logger()->warn("Failed to look for what an earlier run left: {}", e.what());
    }
}

boost::asio::awaitable<void> sweep_leftovers(std::chrono::system_clock::time_point started) {
    // Walking every game folder's libraries, assets and runtimes costs a start
    // thousands of entries: only after a run that did not end cleanly. Asked
    // before the first suspension, so before the start goes on.
    const bool unclean = begin_run();
    const auto job = [started, unclean] { remove_leftovers(started, unclean); };
    co_await runtime::spawn_blocking(job);
}

}  // namespace wrenfold::installation
