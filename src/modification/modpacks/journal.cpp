/*
 * Keeps a record on disk for a modpack installation while it runs, and at start-up uses the
 * records left behind to undo what was cut short. A running install calls begin(), then adding()
 * just before the installation is made, then finish(), each step moving the file on disk along
 * with the copy in memory. Recovery takes each leftover record, matches it to a registered
 * installation through installation_of(), and removes that installation unless its lock file shows
 * it was complete. The record itself goes only once nothing is left to retry.
 */
#include "modification/modpacks/journal.hpp"

#include <exception>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "installation/registry.hpp"
#include "installation/removal.hpp"
#include "modification/modpacks/lock.hpp"
#include "modification/modpacks/logger.hpp"
#include "modification/modpacks/staging.hpp"
#include "platform/error.hpp"
#include "platform/journal/journal.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::modification::modpacks {

namespace {

namespace fs = std::filesystem;
using installation::model::Installation;

// Used both to write records and to find leftovers, so changing it would orphan records already on
// disk.
constexpr std::string_view kKind = "install";

std::vector<Installation> registered() {
    auto registry = installation::lock_registry();
    if (!registry) return {};
    return (*registry)->installations;
}

// The lock file is written last: when it names the record's version, only
// the record's removal was left to do.
bool completed(const Installation& installation, const InstallRecord& record) {
    fs::path game_dir;
    try {
        game_dir = installation.game_directory_path();
    } catch (const std::exception&) {
        // Without a game folder path no lock file can be read, so the installation counts as
        // incomplete.
        return false;
    }
    // A missing or damaged lock yields no value, which never equals a version, not even an empty
    // one.
    return read_lock_version(game_dir) == record.version_id;
}

// A folder that was there before the install is never the install's to remove.
installation::FolderAction folder_action(const InstallRecord& record) {
    return record.made_its_folder ? installation::FolderAction::Delete : installation::FolderAction::Keep;
}

// False when the record has to stay for another try.
bool recover_one(const fs::path& path) {
    const std::optional<InstallRecord> record = journal::read<InstallRecord>(path);
    if (!record) {
        logger()->warn("Removing the unreadable modpack installation record {}", text::quoted(path));
        return true;
    }
    const std::vector<Installation> all = registered();
    const auto id = installation_of(*record, all);
    // Nothing matches when the run stopped before the add, or when the match is ambiguous; the
    // record is then dropped.
    if (!id) return true;
    for (const Installation& i : all)
        if (i.id == *id && completed(i, *record)) return true;
    logger()->warn("Rolling back the interrupted installation {} of modpack {}{}", text::quoted(std::string_view(*id)),
                   text::quoted(std::string_view(record->project_id)),
                   record->made_its_folder ? "" : ", keeping the folder that was there before");
    try {
        (void)installation::remove_installation_now(*id, folder_action(*record));
    } catch (const std::exception& e) {
        logger()->error("Failed to roll back the interrupted modpack installation {}: {}",
                        text::quoted(std::string_view(*id)), e.what());
        return false;
    }
    return true;
}

}  // namespace

InstallJournal::InstallJournal(journal::Entry entry, InstallRecord record)
    : entry_(std::move(entry)), record_(std::move(record)) {}

InstallJournal InstallJournal::begin(const Installation& record) {
    InstallRecord r;
    r.create_time = record.create_time;
    if (record.linked_modpack) {
        r.source = record.linked_modpack->source;
        r.project_id = record.linked_modpack->project_id;
        r.version_id = record.linked_modpack->version_id;
    }
    journal::Entry entry = journal::Entry::begin(staging_root(), kKind, r);
    return InstallJournal(std::move(entry), std::move(r));
}

void InstallJournal::adding(const Installation& record) {
    // Changes go to a copy, so a throw below leaves record_ with its earlier values.
    InstallRecord next = record_;
    next.installation_id = record.id;
    // Throws for an id that cannot be a folder: the add is refused.
    const fs::path folder = record.game_directory_path();
    // Anything there, or a folder that cannot be looked at, is kept.
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as something already
    // there.
    next.made_its_folder = fs::symlink_status(folder, ec).type() == fs::file_type::not_found;
    entry_.update(next);
    record_ = std::move(next);
}

void InstallJournal::finish() {
    entry_.finish();
}

// An id alone is not enough: creation time, source, project and version must match too. If
// installations "a" and "b" agree on all four, a record with id "b" finds "b", while one without
// an id finds nothing.
std::optional<std::string> installation_of(const InstallRecord& record, const std::vector<Installation>& installations) {
    std::optional<std::string> found;
    for (const Installation& i : installations) {
        const auto& pack = i.linked_modpack;
        if (!pack || i.create_time != record.create_time || pack->source != record.source ||
            pack->project_id != record.project_id || pack->version_id != record.version_id)
            continue;
        if (record.installation_id && i.id != *record.installation_id) continue;
        if (found) return std::nullopt;  // not one installation: none is touched
        found = i.id;
    }
    return found;
}

void recover_interrupted_installs(const fs::path& root) {
    // A failed rollback keeps its own record and does not stop the others.
    for (const fs::path& path : journal::leftovers(root, kKind))
        if (recover_one(path)) journal::remove_record(path);
}

boost::asio::awaitable<void> recover_interrupted_installs() {
    const fs::path root = staging_root();
    // The path argument selects the blocking overload rather than this coroutine.
    const auto recover = [root] { recover_interrupted_installs(root); };
    co_await runtime::spawn_blocking(recover);
}

}  // namespace wrenfold::modification::modpacks
