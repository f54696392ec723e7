// Turning an instance into a registered installation with its game files.

#include "installation/commands.hpp"
#include "installation/import/common.hpp"
#include "installation/import/recovery.hpp"
#include "installation/import/steps.hpp"
#include "installation/registry.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/unicode/unicode.hpp"

namespace wrenfold::installation::import::common {

namespace fs = std::filesystem;

namespace {

const auto& logger() {
    static const auto log = log::get("installation::import::common");
    return log;
}

// A record that the registry's document could not write would make every
// later save of the registry fail: refused before it is added.
void require_storable(const Installation& installation) {
    try {
        (void)json::to_text(installation);
    } catch (const std::exception& e) {
        throw Error(fmt::format("Cannot import {}: {}", text::quoted(std::string_view(installation.name)), e.what()), classify(e));
    }
}

// Takes back a failed import; false when something of it stays (its record
// then stays too, for the next start).
bool undone(const recovery::ImportRecord& record) {
    try {
        recovery::undo(record);
        return true;
    } catch (const std::exception& e) {
        logger()->error("Failed to remove the installation {} of a failed import: {}", record.installation_id,
                        e.what());
        return false;
    }
}

// The failure of a copy that could not bring every file over.
Error incomplete_copy(const Missing& missing) {
    std::string names;
    for (const auto& name : missing.names) names += (names.empty() ? "" : ", ") + text::quoted(std::string_view(name));
    if (missing.count > missing.names.size()) names += ", …";
    return Error(fmt::format("Failed to copy {} file(s): {}", missing.count, names), ErrorKind::File);
}

}  // namespace

Installation build_installation(const ExternalInstance& instance) {
    Installation i;
    i.name = instance.name;
    i.version = instance.minecraft_version;
    if (instance.icon_path) i.icon = model::Image{*instance.icon_path, model::ImageType::File};
    if (instance.modloader) {
        const std::string type = unicode::to_lower(instance.modloader->loader_type);
        std::optional<model::LoaderType> loader;
        if (type == "forge")
            loader = model::LoaderType::Forge;
        else if (type == "neoforge")
            loader = model::LoaderType::NeoForge;
        else if (type == "fabric")
            loader = model::LoaderType::Fabric;
        else if (type == "quilt")
            loader = model::LoaderType::Quilt;
        if (loader) {
            const auto& v = instance.modloader->version;
            i.modloader = model::Modloader{*loader, v.empty() ? std::nullopt : std::optional<std::string>(v)};
        }
    }
    i.java_settings.java_path = instance.java_path;
    i.java_settings.java_args = instance.java_args;
    // A limit of 0 or less is no limit, not a heap of that size.
    if (instance.max_memory && *instance.max_memory > 0) i.java_settings.xms = instance.max_memory;
    i.other_settings.description = instance.notes;
    i.played_time = static_cast<model::u128>(instance.total_played_time) * 1000;
    i.create_time = model::now_millis();
    i.last_launch_time = instance.last_launch_time;
    return i;
}

Imported install(Installation installation, const std::optional<fs::path>& source,
                 const std::vector<fs::path>& further_mod_files, bool move_files,
                 const std::function<void(const Installation&)>& last_step, bool skip_saves, bool whole) {
    require_storable(installation);
    std::error_code ec;
    const bool copying = source && fs::exists(*source, ec);
    // Renames take no room; a copy that cannot fit is refused before anything is made.
    std::uint64_t needed = 0;
    if (!move_files) {
        if (copying) needed = copy_size(*source, skip_saves);
        for (const auto& file : further_mod_files) needed = add_capped(needed, file_size_in_blocks(file));
    }
    recovery::ImportRecord record;
    std::optional<journal::Entry> entry;
    // The new folder is known only once the registry has given the id; it
    // must not be the source nor hold it, and the import's record must be on
    // disk, before anything is made there.
    const auto accept = [&](const Installation& added) {
        const fs::path folder = added.game_directory_path();
        if (copying) require_apart(*source, folder);
        if (needed > 0) paths::require_free_space(folder, needed, "the import");
        // A folder that cannot be examined counts as there: the undo keeps it.
        std::error_code ec;
        const bool made = fs::symlink_status(folder, ec).type() == fs::file_type::not_found;
        record = recovery::ImportRecord{added.id, added.create_time, made};
        entry.emplace(recovery::begin(record));
    };
    Imported out;
    try {
        out.installation = reserve_installation(std::move(installation), accept);
    } catch (const FolderTaken&) {
        // Nothing was made: the folder there is someone else's.
        if (entry) entry->finish();
        throw;
    } catch (const std::exception&) {
        if (entry && undone(record)) entry->finish();
        throw;
    }
    const fs::path game_dir = out.installation.game_directory_path();
    try {
        Missing missing;
        try {
            if (copying) missing = copy_game_files_scoped(*source, game_dir, move_files, skip_saves);
            if (!further_mod_files.empty()) missing.add(place_further_mods(game_dir, further_mod_files));
        } catch (const DiskFull&) {
            throw_disk_full(game_dir);
        }
        if (whole && missing.count > 0) throw incomplete_copy(missing);
        out.missing = missing.count;
        out.missing_names = missing.names;
        if (last_step) last_step(out.installation);
        // Listed only when whole and durable: until then no list shows a
        // half import, and a power cut cannot take back files it answered for.
        // The launch folder holds what a layout's last step wrote there.
        std::vector<fs::path> written{game_dir};
        if (const fs::path launch = out.installation.launch_directory_path(); fs::is_directory(launch, ec))
            written.push_back(launch);
        download::sync_file_systems(written);
        list_reserved_installation(out.installation);
    } catch (const std::exception& e) {
        // A failed import leaves no installation with part of its files behind.
        const std::string error = e.what();
        const ErrorClass kind = classify(e);
        if (undone(record)) entry->finish();
        release_reserved_installation(out.installation.id);
        throw Error(error, kind);
    }
    entry->finish();
    return out;
}}  // namespace wrenfold::installation::import::common
