#pragma once

// What an installation made from a modpack records of its pack: the lock file
// ".wrenfold-modpack.json" in its game directory (the mod files the installed
// pack version placed) and the `linked_modpack` of its record (which pack it
// follows and which version is installed).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "installation/model.hpp"
#include "installation/cached_mod_origin.hpp"
#include "modification/modpacks/formats.hpp"
#include "modification/modpacks/staging.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::modification::modpacks {

using installation::model::Installation;
using installation::model::LinkedModpack;

inline constexpr std::string_view kLockFileName = ".wrenfold-modpack.json";

struct LockedFile {
    std::string path;
    std::string name;
    std::optional<std::string> project_id;
    std::optional<std::string> version_id;

    static constexpr std::string_view json_name = "LockedFile";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using F = LockedFile;
        return std::make_tuple(json::field<&F::path>("path").required(), json::field<&F::name>("name").required(),
                               json::field<&F::project_id>("project_id"), json::field<&F::version_id>("version_id"));
    }
    friend bool operator==(const LockedFile&, const LockedFile&) = default;
};

struct ModpackLock {
    std::string version_id;
    std::optional<std::string> version_number;
    std::vector<LockedFile> files;

    static constexpr std::string_view json_name = "ModpackLock";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using L = ModpackLock;
        return std::make_tuple(json::field<&L::version_id>("version_id").required(),
                               json::field<&L::version_number>("version_number"), json::field<&L::files>("files"));
    }
    friend bool operator==(const ModpackLock&, const ModpackLock&) = default;
};

struct CurrentFiles {
    std::vector<LockedFile> files;
    // True when rebuilt from the mods cache because the lock was missing or damaged.
    bool inferred = false;
};

// "mods/NAME.jar" directly in "mods" ("\" read as "/"), case-sensitive.
bool is_mod_path(std::string_view path);

// Writes the lock of the installed version (its mod files, in entry order)
// through an atomic, synced replace, once everything written to the file
// systems of the game folder and of the folders `written` (a "mods" that
// links to another disk) is durable: the lock marks the pack's files as in.
// Throws wrenfold::Error ("Failed to write modpack lockfile: ...") when it
// cannot; the old lock then stays.
void write_lock(const std::filesystem::path& game_dir, const ModpackMeta& meta, const PackEntries& entries,
                std::span<const std::filesystem::path> written = {});

// The version the lock names: the pack version whose files are in. Nothing
// when the lock is missing or damaged. Never fails.
std::optional<std::string> read_lock_version(const std::filesystem::path& game_dir);

// The lock's files, else the jars of the mods cache with `inferred` set. Never fails.
CurrentFiles read_current_files(const std::filesystem::path& game_dir);

// These throw wrenfold::Error with the texts the commands answer.
std::pair<Installation, LinkedModpack> find_linked_installation(std::string_view installation_id);
Installation record_installed_version(std::string_view installation_id, const ModpackMeta& meta);
void unlink_modpack(std::string_view installation_id);

}  // namespace wrenfold::modification::modpacks
