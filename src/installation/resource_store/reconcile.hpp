#pragma once

// Keeping a store's index in step with the content folders it serves:
// reconciliation, the one-time migration of a folder's files into the store
// (also of a folder an import moved in whole), and pins.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "installation/resource_store/linking.hpp"
#include "installation/resource_store/records.hpp"
#include "installation/resource_store/store.hpp"

namespace wrenfold::installation::resource_store {

// Content folders whose migration was started in this run, by prefix, and
// the migrations that have not ended yet.
struct Migration;
struct MigrationsAttempted {
    std::mutex mutex;
    std::unordered_set<std::string> prefixes;
    std::unordered_map<std::string, std::shared_ptr<Migration>> running;
    std::condition_variable ended;
};
MigrationsAttempted& MIGRATIONS_ATTEMPTED();

// Starts the detached migration of `content_dir` into the store, registered
// under `prefix` in MIGRATIONS_ATTEMPTED().running already.
void spawn_migration_if_pending(const std::filesystem::path& content_dir, StoreContext context, Domain domain,
                                std::shared_ptr<Migration> migration);
// The migration itself (the body of the detached task); with `stop` set it
// ends before the next file and leaves the folder unmarked.
void migrate_content_dir(const std::filesystem::path& content_dir, const StoreContext& context, Domain domain,
                         const std::atomic<bool>& stop);

// What a copy or a removal of an installation asks of the migrations of its
// content folders before it reads or deletes them.
enum class MigrationEnd {
    // One under way is waited for; one not begun yet gives up, and a later
    // listing starts it again.
    Wait,
    // One under way stops before its next file and is waited for; none
    // starts again in this run.
    Stop,
};
// Returns once no migration of these folders runs (each ends within the file
// it is relinking). Never fails.
void settle_migrations(const std::vector<std::filesystem::path>& content_dirs, MigrationEnd how);

// Said once a removal has deleted these folders (after settle_migrations with
// Stop): nothing of them is kept, and a folder made there later is migrated
// as any new one. Never fails.
void forget_migrations(const std::vector<std::filesystem::path>& content_dirs);

// What a test sees of the migrations, and where it holds one.
struct MigrationProbe {
    virtual ~MigrationProbe() = default;
    // On the migration's thread, before `file` is relinked to its blob; the
    // migration goes on when it returns.
    virtual void relinking(const std::filesystem::path& file) = 0;
    // On the thread of settle_migrations, as it begins to wait for the
    // migration of `content_dir`.
    virtual void waiting(const std::filesystem::path& content_dir) = 0;
};
// The probe from now on; none: migrations run unobserved.
void replace_migration_probe(std::shared_ptr<MigrationProbe> probe);

// Starts the one-time migration of a content folder whose files came in
// whole without the store (moved in by an import), as its first listing
// would: each archive relinked to its blob in the background, waited for by
// a copy and stopped by a removal (settle_migrations). Nothing when no store
// can link there, the folder is marked migrated, or one began in this run.
void start_migration(const std::filesystem::path& content_folder);

// The store serving one content kind of a game directory.
struct DomainStore {
    StoreContext context;
    Domain domain;

    static std::optional<DomainStore> for_game_dir(const std::filesystem::path& game_dir, Domain domain);
    // Adds the digests to the pin set of `key` and writes the index through.
    void pin_all(const std::string& key, const std::vector<std::string>& digests) const;
};

}  // namespace wrenfold::installation::resource_store
