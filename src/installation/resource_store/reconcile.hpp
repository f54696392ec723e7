#pragma once

// Keeping a store's index in step with the content folders it serves:
// reconciliation, the one-time migration of a folder's files into the store,
// the background ingest of an import, and pins.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "installation/resource_store/linking.hpp"
#include "installation/resource_store/records.hpp"
#include "installation/resource_store/store.hpp"

namespace wrenfold::installation::resource_store {

// Content folders whose migration was started in this run, by prefix.
struct MigrationsAttempted {
    std::mutex mutex;
    std::unordered_set<std::string> prefixes;
};
MigrationsAttempted& MIGRATIONS_ATTEMPTED();

// Starts the detached migration of `content_dir` into the store.
void spawn_migration_if_pending(const std::filesystem::path& content_dir, StoreContext context, Domain domain);
// The migration itself (the body of the detached task).
void migrate_content_dir(const std::filesystem::path& content_dir, const StoreContext& context, Domain domain);

// Starts a detached task that takes every archive of game_dir/<domain> into
// its store without relinking.
void spawn_background_ingest(const std::filesystem::path& game_dir, Domain domain);
// The ingest itself.
void ingest_content_dir(const std::filesystem::path& game_dir, Domain domain);

// The store serving one content kind of a game directory.
struct DomainStore {
    StoreContext context;
    Domain domain;

    static std::optional<DomainStore> for_game_dir(const std::filesystem::path& game_dir, Domain domain);
    // Adds the digests to the pin set of `key` and writes the index through.
    void pin_all(const std::string& key, const std::vector<std::string>& digests) const;
};

}  // namespace wrenfold::installation::resource_store
