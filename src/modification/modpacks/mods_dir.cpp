/*
 * Clears the way in an installation's "mods" folder before other pack files go in, and switches
 * mods off by renaming them to end in ".disabled". prepare_mods_dir compares the locked files with
 * the target entries by file name and version, deletes the outdated ones and moves user files out
 * of the way of new ones. The names it returns are for disable_mod_file, which has to wait until
 * the new files are in place. Nothing is undone when a step throws.
 */
#include "modification/modpacks/mods_dir.hpp"

#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "installation/snapshot/records.hpp"
#include "modification/modpacks/update_plan.hpp"
#include "platform/error_subject.hpp"

namespace wrenfold::modification::modpacks {

namespace {

namespace fs = std::filesystem;

// Errors of the check count as a missing file.
bool present(const fs::path& path) {
    std::error_code ec;
    // Looks at a link itself, not at its target, so a dangling link still counts as present and is
    // moved or renamed like a file.
    return fs::exists(fs::symlink_status(path, ec));
}

fs::path backup_dir(const fs::path& game_dir) {
    return game_dir / kUserBackupName / std::to_string(installation::snapshot::now_ms());
}

std::string disabled(std::string_view name) {
    return std::string(name) + ".disabled";
}

// The user's own mods survive a pack that cannot tell them from its own.
void move_mods_away(const fs::path& game_dir) {
    const fs::path mods = game_dir / "mods";
    if (!present(mods)) return;
    const fs::path to = backup_dir(game_dir);
    std::error_code ec;
    fs::create_directories(to, ec);
    // Skipped when the folder could not be made; ec then carries the failure of either step to the
    // check below.
    if (!ec) fs::rename(mods, to / "mods", ec);
    if (ec) throw os_failure("Failed to clear the mods folder", mods, ec);
}

}  // namespace

void remove_mod_file(const fs::path& mods_dir, std::string_view name) {
    for (const std::string& file : {std::string(name), disabled(name)}) {
        std::error_code ec;
        fs::remove(mods_dir / file, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw os_failure("Failed to remove", mods_dir / file, ec);
    }
}

void move_aside(const fs::path& mods_dir, const fs::path& game_dir, std::string_view name) {
    const fs::path from = mods_dir / name;
    if (!present(from)) return;
    const fs::path to = backup_dir(game_dir);
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) throw os_failure("Failed to prepare a backup in", to, ec);
    fs::rename(from, to / name, ec);
    if (ec) throw os_failure("Failed to move aside", from, ec);
}

void disable_mod_file(const fs::path& mods_dir, std::string_view name) {
    const fs::path from = mods_dir / name;
    if (!present(from)) return;
    const fs::path to = mods_dir / disabled(name);
    std::error_code ec;
    // Two links to one stored file: rename would keep both names and leave the mod on.
    if (fs::equivalent(from, to, ec))
        fs::remove(from, ec);
    else
        fs::rename(from, to, ec);
    if (ec) throw os_failure("Failed to disable", from, ec);
}

std::vector<std::string> prepare_mods_dir(const fs::path& game_dir, const std::vector<LockedFile>& current,
                                          const PackEntries& target, bool inferred) {
    if (inferred) {
        move_mods_away(game_dir);
        // With the whole folder gone there is no switched-off mod left to match, so no name is
        // given back.
        return {};
    }
    const fs::path mods = game_dir / "mods";
    std::unordered_map<std::string, std::optional<std::string>> version_by_name;
    std::unordered_map<std::string, std::string> name_by_key;
    for (const PackEntry& e : target) {
        if (!is_mod_path(e.path)) continue;
        const std::string name(file_name_of(e.path));
        version_by_name[name] = e.version_id;
        // Leads from an old file to its successor even when the file name changed between the
        // versions.
        name_by_key[change_key(e.project_id, name)] = name;
    }

    std::unordered_set<std::string> keep;
    std::vector<std::string> disable_again;
    for (const LockedFile& f : current) {
        const std::string name(file_name_of(f.path));
        const auto same = version_by_name.find(name);
        if (same != version_by_name.end() && same->second == f.version_id) {
            keep.insert(name);
            // Kept only in its switched-off form: the installation puts the
            // file back, and it has to go off again.
            if (!present(mods / name) && present(mods / disabled(name))) disable_again.push_back(name);
            continue;
        }
        // Has to be checked before remove_mod_file, which deletes the ".disabled" form as well. If
        // a-1.jar is switched off and the target's a-2.jar has the same change key, a-2.jar is
        // noted.
        if (present(mods / disabled(name))) {
            const auto successor = name_by_key.find(change_key(f.project_id, name));
            if (successor != name_by_key.end()) disable_again.push_back(successor->second);
        }
        remove_mod_file(mods, name);
    }
    // The outdated pack files are deleted by now, so a file found here under a target name is one
    // the lock did not list, and it is moved instead of deleted.
    for (const auto& [name, version] : version_by_name)
        if (!keep.contains(name)) move_aside(mods, game_dir, name);
    return disable_again;
}

}  // namespace wrenfold::modification::modpacks
