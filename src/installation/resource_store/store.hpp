#pragma once

// One opened store root per process: its index in memory, the inter-process
// lock on "index.lock", the index written back atomically, and the list of
// roots the launcher knows.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "installation/resource_store/records.hpp"
#include "platform/sync/guarded.hpp"

struct stat;

namespace wrenfold::paths {
struct FolderEntry;
}

namespace wrenfold::installation::resource_store {

class Store {
  public:
    Store(std::filesystem::path root, StoreIndex index, int lock_fd, bool degraded);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path root;

    // The index in memory.
    sync::Guarded<StoreIndex> index;

    // Digests being linked right now, with their counts; the sweep spares them.
    sync::Guarded<std::unordered_map<std::string, std::uint32_t>> inflight;

    // Cached answers of the hard-link probe, by folder in component form.
    sync::Guarded<std::map<std::filesystem::path, bool>> linkable;

    std::atomic<bool> degraded;
    std::atomic<bool> dirty{false};

    // Writes `locked` (the index, with its lock held) at once unless the
    // store is degraded; a failure is logged and leaves the store dirty.
    void write_through(const StoreIndex& locked);
    // Writes the index when it is dirty.
    void flush();

    // Records every file of `content_dir` in "snapshots" (hashing only those
    // whose size or time changed) and drops the records of vanished files.
    // Throws StoreError (ContentDirMissing, Io); on failure the index is
    // unchanged. `top`, when given, is content_dir's own entries as the
    // caller read them already (paths::read_folder). (reconcile.cpp)
    ReconcileReport reconcile_domain(const std::filesystem::path& content_dir,
                                     const std::vector<paths::FolderEntry>* top = nullptr);
    // Removes the pin set of `key` and writes the index through. (reconcile.cpp)
    void unpin_exact(const std::string& key);

    // Writes `index` atomically as root/"index.json". Throws IoError.
    static void persist(const std::filesystem::path& root, const StoreIndex& index);

  private:
    int lock_fd_;
};

// The store of `root`, opened (and locked) on first use; none when it cannot
// be opened, which is logged.
std::shared_ptr<Store> opened_store(const std::filesystem::path& root);
// Why the store at `root` cannot be opened (with the cause's kind: a read-only
// home is a permission, not a missing file), or null when it opens.
std::exception_ptr store_open_failure(const std::filesystem::path& root);

// Moves an unusable index document aside as index.json.corrupt-N.
void quarantine_index(const std::filesystem::path& index_path, const std::string& reason);

// Rebuilds a degraded store's index from its blobs and the snapshot manifests
// (the body of the background rebuild), merging what was added meanwhile.
void rebuild_index(Store& store);

// Flushes every known store (at exit).
void flush_all_stores();

// The installations folder / ".store".
std::filesystem::path primary_store_root();
// The primary root, then the registered extra roots that still exist; drops
// vanished ones from the registry.
std::vector<std::filesystem::path> known_store_roots();
// The same with the primary root given (asked of the settings beforehand).
std::vector<std::filesystem::path> known_store_roots(const std::filesystem::path& primary);
// Appends an extra root to "store-roots.json"; false (logged) when that
// cannot be saved.
bool register_store_root(const std::filesystem::path& root);

// The opened store of each known root that can be opened.
std::vector<std::shared_ptr<Store>> known_open_stores();
// The same for the known roots that exist already: maintenance that has
// nothing to do where no store lies creates none.
std::vector<std::shared_ptr<Store>> existing_open_stores();

// Calls on_blob(folder_fd, name, st) for each blob of a domain folder:
// regular files two levels down (links followed), blob writes still under
// way left out. Each two-character folder is read through its descriptor, so
// every blob costs one lookup of its name, and nothing of a blob is kept
// after its call; `folder_fd` stays open for that call only (unlinkat may
// remove the blob). Folders that cannot be read are skipped.
void for_each_blob(const std::filesystem::path& domain_dir,
                   const std::function<void(int folder_fd, std::string_view name, const struct stat& st)>& on_blob);

// The blob of `digest` in the first known root that has it.
std::optional<std::filesystem::path> find_stored_blob(Domain domain, std::string_view digest);

}  // namespace wrenfold::installation::resource_store
