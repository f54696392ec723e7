/*
 * Takes an installation's record out of the registry and saves that before touching its files, so
 * a refused save leaves the folder as it was. Then come the migrations, snapshots, pins and the
 * game directory, with a store sweep last. The command wraps this blocking work: it refuses a busy
 * installation, runs the removal on the pool and rewords the error of a folder that stayed.
 */
#include "installation/removal.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "config/common_config.hpp"
#include "installation/logger.hpp"
#include "installation/registry.hpp"
#include "installation/resource_store/reconcile.hpp"
#include "installation/resource_store/removal.hpp"
#include "installation/snapshot/records.hpp"
#include "platform/document/change.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using config::common_config::COMMON_CONFIG;

namespace {

FolderLeftError refusal(const fs::path& dir) {
    logger()->error("Refusing to delete {}: it is not an installation folder", text::quoted(dir));
    return FolderLeftError(fmt::format("{} is not an installation folder", text::display(dir)));
}

}  // namespace

// Both sides are resolved before comparing, so links cannot disguise a place. With installations
// in /data/inst, /data/inst/a passes, while /data/inst itself, /data/inst/a/mods and a link in
// there that leads elsewhere do not. A path that cannot be resolved gives false.
bool is_installation_folder(const fs::path& dir) {
    fs::path installations, shared;
    {
        auto settings = COMMON_CONFIG->lock();
        installations = settings->get_installation_dir();
        shared = settings->get_minecraft_dir();
    }
    std::error_code ec;
    const fs::path resolved = fs::canonical(dir, ec);
    if (ec) return false;
    const fs::path base = fs::canonical(installations, ec);
    if (ec) return false;
    // Failing to resolve the shared directory does not refuse the folder, unlike the two failures
    // above.
    if (const fs::path game = fs::canonical(shared, ec); !ec && game == resolved) return false;
    return resolved.parent_path() == base;
}

InstallationRemoval remove_installation_now(std::string id, FolderAction folder) {
    Installation record;
    {
        // The lock covers only the change to the list, not the slow file work that follows.
        auto registry = lock_registry();
        if (!registry) {
            logger()->error("{}", kNotInitialized);
            throw Error(std::string(kNotInitialized));
        }
        logger()->info("Removing installation {}", id);
        auto& list = (*registry)->installations;
        const auto it = std::find_if(list.begin(), list.end(), [&](const Installation& i) { return i.id == id; });
        if (it == list.end()) throw Error(fmt::format("Installation {} not found", id));
        // Copied because the erase below invalidates `it`, and the paths are still needed
        // afterwards.
        record = *it;
        // Nothing of the folder goes while the registry still lists it.
        document::Change change(**registry);
        list.erase(it);
        change.save();
    }

    // Stays empty when the path cannot be formed; the snapshots are still cleared, and the failure
    // is reported at the end.
    std::optional<fs::path> game_dir;
    try {
        game_dir = record.game_directory_path();
    } catch (const std::exception& e) {
        logger()->error("Refusing to delete the folder of installation {}: {}", text::quoted(std::string_view(id)), e.what());
    }
    if (game_dir) {
        const std::vector<fs::path> content = {*game_dir / "mods", *game_dir / "resourcepacks", *game_dir / "shaderpacks"};
        // A migration still relinking there would make files in a folder being deleted, and mark it again.
        resource_store::settle_migrations(content, resource_store::MigrationEnd::Stop);
        resource_store::forget_folders(content);
    }

    const fs::path snapshots = snapshot::installation_root(id);
    // ENOENT means there were no snapshots and counts as success. The pins go only on success, so
    // snapshots left on disk keep theirs.
    if (const int rc = paths::remove_tree(snapshots); rc != 0 && rc != ENOENT)
        logger()->warn("Failed to remove snapshots directory {}: {}", text::quoted(snapshots), text::os_error(rc));
    else
        resource_store::drop_pins_and_write(snapshot::pin_prefix(id));

    // Held back rather than thrown at once, so that the migrations are forgotten and the sweep
    // starts even when the folder stays.
    std::optional<FolderLeftError> failure;
    InstallationRemoval result;
    if (!game_dir) {
        failure.emplace(fmt::format("{} is not an installation folder", id));
    } else {
        result.game_directory = text::display(*game_dir);
        std::error_code ec;
        // Tested before anything that deletes: a record with its own game directory keeps it even
        // under FolderAction::Delete.
        if (record.game_directory || folder == FolderAction::Keep) {
            result.files = RemovedFiles::KeptCustomDirectory;
        } else if ((void)fs::status(*game_dir, ec), ec) {
            result.files = RemovedFiles::Deleted;
        } else if (!is_installation_folder(*game_dir)) {
            failure = refusal(*game_dir);
        } else if (const int rc = paths::remove_tree(*game_dir); rc != 0 && rc != ENOENT) {
            logger()->error("Failed to remove game directory {}: {}", text::quoted(*game_dir), text::os_error(rc));
            const auto cause = os_failure("Failed to remove", *game_dir, rc);
            failure.emplace(cause.what(), std::make_exception_ptr(cause));
        }
    }
    if (game_dir)
        resource_store::forget_migrations(
            {*game_dir / "mods", *game_dir / "resourcepacks", *game_dir / "shaderpacks"});
    // Started after the pins are dropped, so the sweep does not find them still held.
    resource_store::start_background_sweep("Store sweep after removal failed: {}");
    if (failure) throw *failure;
    return result;
}

awaitable<InstallationRemoval> remove_installation(std::string id) {
    // Must come before the lambda below, which moves `id` away.
    refuse_if_busy(id, Asking::Removal);
    auto job = [id = std::move(id)]() mutable {
        try {
            return remove_installation_now(std::move(id));
        } catch (const FolderLeftError& e) {
            throw Error(fmt::format("inst.remove.unlisted|{}", e.what()), std::current_exception());
        }
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace wrenfold::installation
