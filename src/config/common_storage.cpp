/*
 * Adds up the disk space taken by the shared game folders, the icons and the installations, and
 * empties the shared folders and logs on request. The public commands wrap the *_now functions,
 * which do the work, and log any std::exception that escapes them. Directories come from
 * COMMON_CONFIG and installations from the callbacks in sources, so set_storage_sources has to run
 * before installations appear. Sizes come from one recursive walk that spreads each folder's
 * entries over the parallel pool and counts what it cannot read as zero.
 */
#include "config/common_storage.hpp"

#include <sys/stat.h>

#include <limits>

#include "cancellation/cancellation.hpp"
#include "config/common_config.hpp"
#include "platform/log.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"

namespace wrenfold::config::common_storage {

namespace fs = std::filesystem;
using common_config::COMMON_CONFIG;

namespace {

const auto& logger() {
    // Created on the first call, so log::get does not run during static initialisation.
    static const auto log = log::get("config::common_storage");
    return log;
}

sync::Guarded<StorageSources> sources;

std::optional<std::vector<InstallationPaths>> installation_paths() {
    // Copies the callback and drops the lock at the end of this statement, so the callback runs
    // unlocked and may take its time or come back to this module.
    const auto installations = sources.lock()->installations;
    return installations ? installations() : std::nullopt;
}

bool any_session_active() {
    const auto active = sources.lock()->any_session_active;
    return active && active();
}

// Follows links, so a link to a file passes; a broken link gives false instead of throwing.
bool is_regular_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_directory_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The entry's own size; a link counts as the link.
std::uint64_t own_size(const fs::directory_entry& e) {
    std::error_code ec;
    // symlink_status does not follow the link. file_size below would, and would report the
    // target's size.
    const auto status = e.symlink_status(ec);
    if (ec) return 0;
    if (fs::is_symlink(status)) {
        const auto target = fs::read_symlink(e.path(), ec);
        // A link's size is the length of its target path: one pointing to "../a.jar" counts 8
        // bytes.
        return ec ? 0 : target.native().size();
    }
    const auto size = e.file_size(ec);
    return ec ? 0 : size;
}

}  // namespace

namespace {

// A folder on the path a walk has come down, links followed.
struct Ancestor {
    // Device and inode together identify a folder whichever path or link led to it; inode numbers
    // alone repeat across file systems.
    dev_t device;
    ino_t inode;
    // Null at the root of the walk. Otherwise it points into a caller's stack frame, which stays
    // alive because each level waits for its children's sizes before returning.
    const Ancestor* parent;

    // Compares only with the folders above, not with every folder seen, so parallel branches share
    // no state. Two sibling links to the same outside folder are therefore both counted in full.
    bool holds(const struct stat& st) const {
        for (const Ancestor* a = this; a; a = a->parent)
            if (a->device == st.st_dev && a->inode == st.st_ino) return true;
        return false;
    }
};

std::uint64_t dir_size_below(const fs::path& dir, const Ancestor& self);

std::uint64_t entry_size(const fs::directory_entry& entry, const Ancestor& parent) {
    struct stat st {};
    // stat follows links, so the target decides whether this is a file or a folder; own_size then
    // measures the entry itself.
    if (::stat(entry.path().c_str(), &st) != 0) return 0;  // broken links count nothing
    if (S_ISREG(st.st_mode)) return own_size(entry);
    if (!S_ISDIR(st.st_mode)) return 0;
    // A link back to a folder on our own path would be walked again and again
    // (two links to "." double the walk at every step until the system stops
    // resolving): such a folder is counted once, where it is.
    if (parent.holds(st)) return 0;
    return dir_size_below(entry.path(), Ancestor{st.st_dev, st.st_ino, &parent});
}

std::uint64_t dir_size_below(const fs::path& dir, const Ancestor& self) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that fails partway keeps the entries read so far, giving a smaller total
        // rather than zero.
        if (ec) break;
        entries.push_back(*it);
    }
    std::uint64_t total = 0;
    for (const auto size : runtime::parallel_map(
             entries, [&self](const fs::directory_entry& e) { return entry_size(e, self); }))
        total += size;
    return total;
}

}  // namespace

std::uint64_t dir_size(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return 0;
    // The chain starts with dir itself, so a link further down that leads back to it adds nothing.
    return dir_size_below(dir, Ancestor{st.st_dev, st.st_ino, nullptr});
}

std::vector<FileStorageInfo> list_files(const fs::path& dir) {
    std::vector<FileStorageInfo> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().native();
        // Folders are left out too, so only plain files and links to them are listed.
        if (name.starts_with('.') || !is_regular_followed(entry.path())) continue;
        out.push_back({text::lossy_utf8(name), text::display(entry.path()), own_size(entry)});
    }
    return out;
}

void remove_dir_contents(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    // Paths are collected before anything is deleted, because it is unspecified whether a
    // directory iterator notices entries removed while it runs.
    std::vector<fs::path> entries;
    for (const auto& entry : it) entries.push_back(entry.path());
    for (const auto& p : entries) {
        // remove_all removes a link as a link and never walks into one.
        std::error_code ignored;
        fs::remove_all(p, ignored);
    }
}

std::uint64_t available_space(const fs::path& path) {
    if (!path.is_absolute()) return 0;
    // The file system holding the path answers for itself: the mount table of
    // a chroot or a container need not list the root it runs on.
    const std::uint64_t bytes = paths::available_bytes(path);
    // The largest value means the size is unknown, as in std::filesystem::space_info, and is
    // reported as 0.
    return bytes == std::numeric_limits<std::uint64_t>::max() ? 0 : bytes;
}

namespace {

InstallationStorageInfo measure(const InstallationPaths& inst) {
    InstallationStorageInfo info;
    info.id = inst.id;
    info.name = inst.name;
    info.icon = inst.icon;
    // The version lies under launch_directory, the rest under game_directory. Installations
    // sharing a version each report its full size, so these figures must not be summed;
    // storage_info_now measures the whole versions folder separately.
    info.version_bytes = dir_size(inst.launch_directory / "versions" / inst.version);
    info.logs_bytes = dir_size(inst.game_directory / "logs");
    info.mods = list_files(inst.game_directory / "mods");
    info.resourcepacks = list_files(inst.game_directory / "resourcepacks");
    std::error_code ec;
    fs::directory_iterator saves(inst.game_directory / "saves", ec);
    // A missing saves folder simply leaves the list of worlds empty.
    if (!ec)
        for (const auto& entry : saves)
            if (is_directory_followed(entry.path()))
                info.worlds.push_back(
                    {text::lossy_utf8(entry.path().filename().native()), dir_size(entry.path())});
    return info;
}

// Folders and installations are measured side by side on the parallel pool;
// the records keep the registry's order.
StorageInfo storage_info_now() {
    fs::path game_dir, icons_dir;
    {
        // The scope releases the settings lock before the long walk starts, so other threads are
        // not held up by it.
        auto settings = COMMON_CONFIG->lock();
        game_dir = settings->get_minecraft_dir();
        icons_dir = settings->get_icons_dir();
    }
    // An unset registry counts as no installations here; the shared folders are still measured.
    const auto installations =
        installation_paths().value_or(std::vector<InstallationPaths>{});
    StorageInfo out;
    // Results arrive in the order of the lambdas, so both lists must match. Four of the five are
    // plain byte counts, and swapping two would still compile.
    std::tie(out.installations, out.versions_bytes, out.assets_bytes, out.libraries_bytes, out.icons_bytes) =
        runtime::parallel_invoke([&] { return runtime::parallel_map(installations, &measure); },
                                 [&] { return dir_size(game_dir / "versions"); },
                                 [&] { return dir_size(game_dir / "assets"); },
                                 [&] { return dir_size(game_dir / "libraries"); },
                                 [&] { return dir_size(icons_dir); });
    // Summed after parallel_invoke has returned, so no two threads write to the total.
    for (const auto& r : out.installations) out.logs_bytes += r.logs_bytes;
    out.available_bytes = available_space(game_dir);
    return out;
}

CacheInfo cache_info_now() {
    const fs::path game_dir = COMMON_CONFIG->lock()->get_minecraft_dir();
    // Only the log folders of the installations are measured, which spares this report the walks
    // through versions and worlds that measure makes.
    std::vector<fs::path> log_dirs;
    if (auto installations = installation_paths())
        for (const auto& inst : *installations) log_dirs.push_back(inst.game_directory / "logs");
    CacheInfo out;
    std::uint64_t logs = 0;
    std::tie(out.versions_bytes, out.assets_bytes, out.libraries_bytes, logs) = runtime::parallel_invoke(
        [&] { return dir_size(game_dir / "versions"); }, [&] { return dir_size(game_dir / "assets"); },
        [&] { return dir_size(game_dir / "libraries"); },
        [&] {
            std::uint64_t sum = 0;
            for (const auto size : runtime::parallel_map(log_dirs, [](const fs::path& d) { return dir_size(d); }))
                sum += size;
            return sum;
        });
    out.logs_bytes = logs;
    return out;
}

void clear_cache_now(const ClearCacheOptions& options) {
    const fs::path game_dir = COMMON_CONFIG->lock()->get_minecraft_dir();
    if (options.versions) remove_dir_contents(game_dir / "versions");
    if (options.assets) remove_dir_contents(game_dir / "assets");
    if (options.libraries) remove_dir_contents(game_dir / "libraries");
    if (options.logs) {
        // Only an unset registry leads to the warning; an empty list just loops zero times. The
        // shared folders above have been handled by then either way.
        if (auto installations = installation_paths()) {
            for (const auto& inst : *installations) remove_dir_contents(inst.game_directory / "logs");
        } else {
            logger()->warn("clear_cache: installations config not initialized; skipping log cleanup");
        }
    }
}

}  // namespace

void set_storage_sources(StorageSources s) {
    *sources.lock() = std::move(s);
}

// On failure the caller gets a report of zeros without installations, and the reason is only in
// the log.
StorageInfo get_storage_info() {
    try {
        return storage_info_now();
    } catch (const std::exception& e) {
        logger()->error("get_storage_info blocking task failed: {}", e.what());
    }
    return StorageInfo{};
}

CacheInfo get_cache_info() {
    try {
        return cache_info_now();
    } catch (const std::exception& e) {
        logger()->error("get_cache_info blocking task failed: {}", e.what());
    }
    return CacheInfo{};
}

// The refusal is thrown outside the try block so that it reaches the caller, whereas
// std::exception failures during the deletion are only logged.
void clear_cache(const ClearCacheOptions& options) {
    // Emptying folders under a running download or game would break them.
    if (cancellation::any_active() || any_session_active())
        throw Error("The cache cannot be cleared while a download, an import or a game is running");
    try {
        clear_cache_now(options);
    } catch (const std::exception& e) {
        logger()->error("clear_cache blocking task failed: {}", e.what());
    }
}

void register_storage_commands(ipc::CommandTable& t) {
    t.blocking("get_storage_info", &get_storage_info);
    t.blocking("get_cache_info", &get_cache_info);
    // The options record marks all four flags as required, so a caller has to state each one.
    t.blocking("clear_cache", &clear_cache, ipc::Arg<ClearCacheOptions>{"options"});
}

}  // namespace wrenfold::config::common_storage
