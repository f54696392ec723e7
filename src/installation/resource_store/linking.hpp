#pragma once

// Which store serves a content folder, whether a store can hard-link into a
// folder, and the hard link itself.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "installation/resource_store/records.hpp"
#include "installation/resource_store/store.hpp"
#include "platform/paths/beneath.hpp"

namespace wrenfold::installation::resource_store {

struct PlacementSource;
struct Placement;

// The store chosen for a content folder with its probe and link operations
// (tests inject their own). Cheap to copy; copies share the store.
struct StoreContext {
    using Probe = std::function<bool(const std::filesystem::path& root, const std::filesystem::path& dir)>;
    using Link = std::function<void(const std::filesystem::path& blob, const std::filesystem::path& destination)>;

    std::shared_ptr<Store> store;
    Probe probe;
    Link link;

    // A context with the real probe and link.
    static StoreContext over(std::shared_ptr<Store> store);

    // Whether the store can hard-link into `dir` (cached per store and folder).
    bool is_linkable(const std::filesystem::path& dir) const;

    // The digest of a blob now in the store, taken from `source`. Throws IoError.
    std::string intake(Domain domain, const PlacementSource& source) const;
    // Makes `destination` a hard link to the blob and records it (with
    // `known_size`, else the blob's size as it is found; under `name`, else
    // the destination's own file name). Throws IoError.
    Placement attach(Domain domain, const std::string& digest, const std::filesystem::path& destination,
                     std::optional<std::uint64_t> known_size = std::nullopt,
                     const std::filesystem::path& name = {}) const;
};

// The store that serves content folder `dir`: the first known root that can
// link into it, else a ".wrenfold-store" created and registered beside its
// game directory; none when no store can link there.
std::optional<StoreContext> context_for_dir(const std::filesystem::path& dir);
// The same with the primary root given.
std::optional<StoreContext> context_for_dir(const std::filesystem::path& dir, const std::filesystem::path& primary);

// context_for_dir over one run of placements (a modpack's files), asked once
// per folder: an answer stands while "store-roots.json", the primary root and
// the chosen root's folder stay as they were, and is asked again once any of
// them changed. Thread-safe; blocking like context_for_dir. The settings it
// depends on, whether linking is on and the primary root, are asked once, as
// it is made: a batch's transfer threads never wait for the settings lock.
class StoreLookup {
  public:
    StoreLookup();
    ~StoreLookup();
    StoreLookup(const StoreLookup&) = delete;
    StoreLookup& operator=(const StoreLookup&) = delete;

    std::optional<StoreContext> context_for_dir(const std::filesystem::path& dir);
    // The setting `link_resources` as the look-up was made.
    bool linking() const { return linking_; }
    // From now on an answer found stands for the rest of the batch, not
    // looked at again per file (two status calls each): a store registered
    // or moved meanwhile is the next batch's. Before the batch's transfers.
    void hold_answers() { held_.store(true, std::memory_order_release); }

  private:
    struct Answers;
    std::unique_ptr<Answers> answers_;
    std::atomic<bool> held_{false};
    bool linking_;
    std::filesystem::path primary_;
};

// Whether a file made in `root` can be hard-linked into `dir` (or its nearest
// existing ancestor). Never fails.
bool probe_linkable(const std::filesystem::path& root, const std::filesystem::path& dir);

// How long link_blob waits for the link.
inline constexpr std::chrono::milliseconds kLinkTimeout{1500};

// Makes `destination` a hard link to `blob` by one rename; a link that does
// not finish within kLinkTimeout fails with "hard_link timed out". The link
// runs on one of a few threads kept for links; one stuck in a link is left
// to it, and the next link takes or starts another.
// Throws IoError; `destination` is untouched or replaced, never half-written.
void link_blob(const std::filesystem::path& blob, const std::filesystem::path& destination);

// The hard-link call link_blob makes on its link thread: 0, or an errno.
using HardLink = std::function<int(const std::filesystem::path& target, const std::filesystem::path& name)>;
// link_blob with another hard-link call (tests make one that hangs).
void link_blob(const std::filesystem::path& blob, const std::filesystem::path& destination, HardLink hard_link);

// Makes `destination` a hard link to `blob` on the calling thread, without
// link_blob's time limit: one link(2) where nothing has the name (its folder
// made only once found missing), else a fresh name renamed over it. For a
// download, whose bytes were just written on that thread to the same file
// system. Throws IoError; `destination` is untouched or replaced.
void link_here(const std::filesystem::path& blob, const std::filesystem::path& destination);
// link_here where `destination` lies in the folder `below` reaches without
// following a link (paths::FolderBelow, made when missing): a link put in on
// the way is refused (ELOOP) and nothing is linked where it leads.
void link_here_below(const paths::FolderBelow& below, const std::filesystem::path& blob,
                     const std::filesystem::path& destination);

// True for a name this store's links and probes give a file for a moment
// (".wf-link-" and the unique part of paths::unique_temp_name): never a
// content file of its own.
bool is_link_temporary(std::string_view name);

// The setting `link_resources`.
bool linking_enabled();

}  // namespace wrenfold::installation::resource_store
