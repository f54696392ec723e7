#include "modification/modpacks/update.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cancellation/cancellation.hpp"
#include "installation/snapshot/create.hpp"
#include "installation/snapshot/pending.hpp"
#include "installation/snapshot/records.hpp"
#include "installation/snapshot/restore.hpp"
#include "modification/commands/shared.hpp"
#include "modification/modpacks/contents.hpp"
#include "modification/modpacks/fetch.hpp"
#include "modification/modpacks/lock.hpp"
#include "modification/modpacks/logger.hpp"
#include "modification/modpacks/mods_dir.hpp"
#include "modification/modpacks/staging.hpp"
#include "platform/error.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/zip/reader.hpp"

namespace wrenfold::modification::modpacks {

namespace {

namespace fs = std::filesystem;
namespace snapshot = installation::snapshot;
using installation::model::Installation;

// The steps of an update are marked with the installation id; their end is not.
void emit(const std::string& id, const std::string& name, const char* phase, bool with_installation,
          std::vector<commands::shared::SkippedFile> skipped = {}) {
    commands::shared::emit_mod_phase(id, name, phase, with_installation ? std::optional(id) : std::nullopt,
                                     std::move(skipped));
}

struct Prepared {
    ModpackMeta meta;
    zip::Archive archive;
    PackContents contents;
};

// Reads and downloads only; the game directory is not touched.
awaitable<Prepared> prepare(const std::string& id, const LinkedModpack& linked, const std::string& target_version,
                            const cancellation::CancelWatch& cancel) {
    std::optional<ModpackMeta> meta;
    fs::path archive_path;
    if (auto staged = take_staged(id, target_version)) {
        meta = std::move(staged->first);
        archive_path = std::move(staged->second);
    } else {
        const fs::path dir = staging_dir(id);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw Error(ec.message());
        // The archive about to be replaced is no longer the one "staged.json" describes.
        fs::remove(staged_manifest(id), ec);
        archive_path = dir / kArchiveName;
        FetchRequest request{linked.source, linked.project_id, id, linked.name, archive_path, cancel, target_version};
        auto fetching = fetch_archive(std::move(request));
        meta = co_await std::move(fetching);
    }
    const std::string source = linked.source;
    const auto open = [source, archive_path] { return open_pack_archive(source, archive_path); };
    zip::Archive archive = co_await runtime::spawn_blocking(open);
    auto reading = read_pack_contents(linked.source, archive);
    PackContents contents = co_await std::move(reading);
    co_return Prepared{std::move(*meta), std::move(archive), std::move(contents)};
}

// Changes the game directory; the first failure ends it.
awaitable<Installation> apply_stage(const std::string& id, const LinkedModpack& linked, const fs::path& game_dir,
                                    const Prepared& prepared, const cancellation::CancelWatch& cancel) {
    const std::vector<PackEntry>& entries = prepared.contents.entries;
    const auto mods = [game_dir, &entries] {
        const CurrentFiles current = read_current_files(game_dir);
        return prepare_mods_dir(game_dir, current.files, entries, current.inferred);
    };
    const std::vector<std::string> disable_again = co_await runtime::spawn_blocking(mods);

    auto installing = install_pack_contents(prepared.archive, entries, prepared.contents.override_prefixes,
                                            InstallTarget{game_dir, id, id, linked.name, cancel});
    co_await std::move(installing);

    const ModpackMeta& meta = prepared.meta;
    const auto finish = [game_dir, &disable_again, &entries, &meta, &id] {
        for (const std::string& name : disable_again) disable_mod_file(game_dir / "mods", name);
        write_lock(game_dir, meta, entries);
        return record_installed_version(id, meta);
    };
    co_return co_await runtime::spawn_blocking(finish);
}

}  // namespace

std::vector<std::string> pack_writes(const std::vector<PackEntry>& entries, const zip::Archive* archive,
                                     const std::vector<std::string>& override_prefixes) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const PackEntry& e : entries) out.push_back(e.path);
    if (!archive) return out;
    for (const zip::Entry& e : archive->entries()) {
        if (!is_confined(e.name)) continue;
        for (const std::string& prefix : override_prefixes) {
            if (auto rel = relative_override_path(e.name, prefix)) {
                out.push_back(std::move(*rel));
                break;
            }
        }
    }
    return out;
}

std::vector<std::string> pack_writes(const std::vector<PackEntry>& entries, std::string_view archive,
                                     const std::vector<std::string>& override_prefixes) {
    std::optional<zip::Archive> zip;
    try {
        zip.emplace(zip::Archive::from_memory(archive));
    } catch (const std::exception&) {
        // Not an archive: the entries alone.
    }
    return pack_writes(entries, zip ? &*zip : nullptr, override_prefixes);
}

awaitable<Installation> apply_modpack_update(std::string installation_id, std::optional<std::string> version_id,
                                             bool backup_saves) {
    const std::string& id = installation_id;
    const auto lock = co_await update_lock(id);
    const auto guard = co_await lock->lock();

    const auto found = find_linked_installation(id);
    const LinkedModpack& linked = found.second;
    const fs::path game_dir = found.first.game_directory_path();
    const std::string target_version = version_id ? *version_id : linked.version_id;
    const bool update = target_version != linked.version_id;
    const std::string from_label = linked.version_number ? *linked.version_number : linked.version_id;

    emit(id, linked.name, "backing_up", true);
    cancellation::Registration registration = cancellation::register_operation(id);

    auto preparing = prepare(id, linked, target_version, registration.watch());
    const Prepared prepared = co_await std::move(preparing);
    std::vector<commands::shared::SkippedFile> skipped = skipped_entries(prepared.contents.entries);

    std::optional<snapshot::Snapshot> snap;
    if (snapshot::enabled()) {
        snapshot::SnapshotRequest request{
            .installation_id = id,
            .reason = update ? "modpack_update" : "modpack_reinstall",
            .label = from_label,
            .include_saves = backup_saves,
            .extra_paths = pack_writes(prepared.contents.entries, &prepared.archive, prepared.contents.override_prefixes),
        };
        auto creating = snapshot::create(std::move(request));
        snap = co_await std::move(creating);
    }

    std::optional<Installation> updated;
    std::string failure;
    try {
        auto applying = apply_stage(id, linked, game_dir, prepared, registration.watch());
        updated = co_await std::move(applying);
    } catch (...) {
        failure = error_text(std::current_exception());
    }
    registration.reset();

    if (!updated) {
        if (!snap) {
            emit(id, linked.name, "done", false);
            throw Error(failure);
        }
        emit(id, linked.name, "rolling_back", true);
        std::string restore_failure;
        try {
            auto restoring = snapshot::restore(id, snap->id);
            co_await std::move(restoring);
        } catch (...) {
            restore_failure = error_text(std::current_exception());
        }
        emit(id, linked.name, "done", false);
        if (restore_failure.empty()) throw Error("modpack.update.rolledBack|" + failure);
        logger()->error("Modpack rollback failed for {}: {}", id, restore_failure);
        throw Error("modpack.update.rollbackFailed|" + failure);
    }

    emit(id, linked.name, "done", false, std::move(skipped));
    (void)paths::remove_tree(staging_dir(id));
    if (snap) {
        snapshot::PendingRollback pending{
            .installation_id = id,
            .installation_name = updated->name,
            .snapshot_id = snap->id,
            .modpack_name = linked.name,
            .from_version = snap->label,
            .to_version = prepared.meta.version_number ? *prepared.meta.version_number : prepared.meta.version_id,
            .applied_at = snap->created_at,
            .crashed_at = std::nullopt,
            .failure = std::nullopt,
        };
        co_await snapshot::write_pending(std::move(pending));
        co_await snapshot::prune(id);
    }
    co_return std::move(*updated);
}

}  // namespace wrenfold::modification::modpacks
