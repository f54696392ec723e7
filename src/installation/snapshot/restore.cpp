#include "installation/snapshot/restore.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "api/config/config.hpp"
#include "installation/registry.hpp"
#include "installation/resource_store/store.hpp"
#include "installation/snapshot/create.hpp"
#include "installation/snapshot/logger.hpp"
#include "platform/error.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::snapshot {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kLockFile = ".wrenfold-modpack.json";

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// One plain name: entries and mod paths from a manifest become paths inside
// the game directory, so none may climb out of it.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_relative_inside(std::string_view path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (!is_plain_name(path.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

void check_paths(const Snapshot& s) {
    for (const auto& name : s.captured)
        if (!is_plain_name(name)) throw Error(fmt::format("Snapshot manifest invalid: captured entry {}", text::quoted(std::string_view(name))));
    for (const auto& e : s.mod_manifest)
        if (!is_relative_inside(e.path)) throw Error(fmt::format("Snapshot manifest invalid: mod path {}", text::quoted(std::string_view(e.path))));
}

void revert_all(std::vector<DirSwap>& swaps) {
    for (auto& s : swaps) std::move(s).revert();
    swaps.clear();
}

}  // namespace

void remove_entry(const fs::path& path) { (void)paths::remove_tree(path); }

DirSwap DirSwap::apply(const fs::path& target, const std::optional<fs::path>& source) {
    DirSwap swap{target, std::nullopt};
    const fs::path backup = rollback_path(target);
    remove_entry(backup);
    if (exists_no_follow(target)) {
        std::error_code ec;
        fs::rename(target, backup, ec);
        if (ec) throw Error(text::os_error(ec));
        swap.backup = backup;
    }
    if (source) {
        try {
            copy_entry(*source, target);
        } catch (const fs::filesystem_error& e) {
            DirSwap(swap).revert();
            throw Error(text::os_error(e.code()));
        }
    }
    return swap;
}

void DirSwap::commit() && {
    if (backup) remove_entry(*backup);
}

void DirSwap::revert() && {
    remove_entry(target);
    if (backup) {
        std::error_code ec;
        fs::rename(*backup, target, ec);
        if (ec) logger()->warn("Failed to put back {}: {}", text::quoted(target), text::os_error(ec));
    }
}

RestoredFields restore_at_blocking(const fs::path& game_dir, const fs::path& root, const std::optional<DomainStore>& store,
                                   const Snapshot& snapshot, const BlobFinder& find_blob,
                                   const std::vector<fs::path>& sibling_mods) {
    check_snapshot_id(snapshot.id);
    check_paths(snapshot);
    const fs::path files = snapshot_dir_at(root, snapshot.installation_id, snapshot.id) / "files";
    const auto entries = snapshot.captured.empty() ? capture_set({}, snapshot.includes_saves) : snapshot.captured;
    const bool rebuild_mods = !snapshot.mod_manifest.empty();

    ResolvedMods resolved;
    if (rebuild_mods)
        resolved = resolve_mods_blocking(snapshot.mod_manifest, files / "mods", game_dir / "mods", store, find_blob,
                                         sibling_mods);

    std::vector<DirSwap> swaps;
    for (const auto& name : entries) {
        if (rebuild_mods && name == "mods") continue;
        std::optional<fs::path> source;
        if (exists_no_follow(files / name)) source = files / name;
        try {
            swaps.push_back(DirSwap::apply(game_dir / name, source));
        } catch (const std::exception& e) {
            revert_all(swaps);
            throw Error(fmt::format("Failed to restore {}: {}", name, e.what()));
        }
    }
    if (rebuild_mods) {
        try {
            materialize_mods_blocking(game_dir / "mods", files / "mods", resolved, store);
        } catch (...) {
            revert_all(swaps);
            throw;
        }
    }
    for (auto& s : swaps) std::move(s).commit();

    std::error_code ec;
    if (fs::is_regular_file(files / kLockFile, ec))
        fs::copy_file(files / kLockFile, game_dir / kLockFile, fs::copy_options::overwrite_existing, ec);
    else
        remove_entry(game_dir / kLockFile);

    return {snapshot.version, snapshot.version_type, snapshot.modloader, snapshot.linked_modpack, snapshot.mods_count};
}

Installation restore_blocking(const std::string& installation_id, const std::string& snapshot_id) {
    check_snapshot_id(snapshot_id);
    const Installation installation = find_installation(installation_id);
    const fs::path game_dir = installation.game_directory_path();
    RestoredFields fields;
    {
        auto held = lock_installation(installation_id);
        std::string text;
        try {
            text = paths::read_file(snapshot_dir(installation_id, snapshot_id) / "manifest.json");
        } catch (const std::exception& e) {
            throw Error(fmt::format("Snapshot manifest unreadable: {}", e.what()));
        }
        Snapshot snapshot;
        try {
            snapshot = json::from_text<Snapshot>(text);
        } catch (const std::exception& e) {
            throw Error(fmt::format("Snapshot manifest invalid: {}", e.what()));
        }
        const auto store = DomainStore::for_game_dir(game_dir, resource_store::Domain::Mods);
        std::vector<fs::path> siblings;
        for (const auto& dir : sibling_game_dirs(installation_id)) siblings.push_back(dir / "mods");
        fields = restore_at_blocking(game_dir, snapshots_root(), store, snapshot, &resource_store::find_stored_blob,
                                     siblings);
    }
    logger()->info("Restored {} from snapshot {}", installation_id, snapshot_id);

    auto registry = lock_registry();
    if (!registry) throw Error(std::string(kNotInitialized));
    auto& list = (*registry)->installations;
    const auto it = std::find_if(list.begin(), list.end(), [&](const Installation& i) { return i.id == installation_id; });
    if (it == list.end()) throw Error("Installation not found");
    it->version = std::move(fields.version);
    it->version_type = std::move(fields.version_type);
    it->modloader = std::move(fields.modloader);
    it->linked_modpack = std::move(fields.linked_modpack);
    it->mods_count = fields.mods_count;
    Installation copy = *it;
    api::config::try_save(**registry);
    return copy;
}

awaitable<RestoredFields> restore_at(fs::path game_dir, fs::path root, std::optional<DomainStore> store,
                                     Snapshot snapshot, BlobFinder find_blob, std::vector<fs::path> sibling_mods) {
    auto job = [game_dir = std::move(game_dir), root = std::move(root), store = std::move(store),
                snapshot = std::move(snapshot), find_blob = std::move(find_blob),
                sibling_mods = std::move(sibling_mods)] {
        return restore_at_blocking(game_dir, root, store, snapshot, find_blob, sibling_mods);
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

awaitable<Installation> restore(std::string installation_id, std::string snapshot_id) {
    auto job = [id = std::move(installation_id), sid = std::move(snapshot_id)] { return restore_blocking(id, sid); };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace wrenfold::installation::snapshot
