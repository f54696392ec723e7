#pragma once

// Disk use of the launcher's folders, and emptying the shared game folders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ipc/command.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::config::common_storage {

struct FileStorageInfo {
    std::string name;
    std::string path;
    std::uint64_t bytes = 0;
    static constexpr std::string_view json_name = "FileStorageInfo";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&FileStorageInfo::name>("name"),
                          json::field<&FileStorageInfo::path>("path"),
                          json::field<&FileStorageInfo::bytes>("bytes")};
    }
};

struct DirStorageInfo {
    std::string name;
    std::uint64_t bytes = 0;
    static constexpr std::string_view json_name = "DirStorageInfo";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&DirStorageInfo::name>("name"),
                          json::field<&DirStorageInfo::bytes>("bytes")};
    }
};

struct InstallationStorageInfo {
    std::string id;
    std::string name;
    std::optional<json::Value> icon;
    std::uint64_t version_bytes = 0;
    std::vector<FileStorageInfo> mods;
    std::vector<FileStorageInfo> resourcepacks;
    std::vector<DirStorageInfo> worlds;
    std::uint64_t logs_bytes = 0;  // not sent; feeds the total

    static constexpr std::string_view json_name = "InstallationStorageInfo";
    static constexpr auto json_fields() {
        using I = InstallationStorageInfo;
        return std::tuple{json::field<&I::id>("id"),        json::field<&I::name>("name"),
                          json::field<&I::icon>("icon"),    json::field<&I::version_bytes>("version_bytes"),
                          json::field<&I::mods>("mods"),    json::field<&I::resourcepacks>("resourcepacks"),
                          json::field<&I::worlds>("worlds")};
    }
};

struct StorageInfo {
    std::vector<InstallationStorageInfo> installations;
    std::uint64_t versions_bytes = 0;
    std::uint64_t assets_bytes = 0;
    std::uint64_t libraries_bytes = 0;
    std::uint64_t logs_bytes = 0;
    std::uint64_t icons_bytes = 0;
    std::uint64_t available_bytes = 0;

    static constexpr std::string_view json_name = "StorageInfo";
    static constexpr auto json_fields() {
        using S = StorageInfo;
        return std::tuple{json::field<&S::installations>("installations"),
                          json::field<&S::versions_bytes>("versions_bytes"),
                          json::field<&S::assets_bytes>("assets_bytes"),
                          json::field<&S::libraries_bytes>("libraries_bytes"),
                          json::field<&S::logs_bytes>("logs_bytes"),
                          json::field<&S::icons_bytes>("icons_bytes"),
                          json::field<&S::available_bytes>("available_bytes")};
    }
};

struct CacheInfo {
    std::uint64_t versions_bytes = 0;
    std::uint64_t assets_bytes = 0;
    std::uint64_t libraries_bytes = 0;
    std::uint64_t logs_bytes = 0;

    static constexpr std::string_view json_name = "CacheInfo";
    static constexpr auto json_fields() {
        using C = CacheInfo;
        return std::tuple{
            json::field<&C::versions_bytes>("versions_bytes"), json::field<&C::assets_bytes>("assets_bytes"),
            json::field<&C::libraries_bytes>("libraries_bytes"), json::field<&C::logs_bytes>("logs_bytes")};
    }
};

struct ClearCacheOptions {
    bool versions = false;
    bool assets = false;
    bool libraries = false;
    bool logs = false;

    static constexpr std::string_view json_name = "ClearCacheOptions";
    static constexpr auto json_fields() {
        using O = ClearCacheOptions;
        return std::tuple{
            json::field<&O::versions>("versions").required(), json::field<&O::assets>("assets").required(),
            json::field<&O::libraries>("libraries").required(), json::field<&O::logs>("logs").required()};
    }
};

// What the storage report needs of one installation.
struct InstallationPaths {
    std::string id;
    std::string name;
    std::optional<json::Value> icon;  // the icon record as stored
    std::string version;
    std::filesystem::path game_directory;
    std::filesystem::path launch_directory;
};

// What this room asks of the rooms above it (the installations, the game);
// main::wire_modules fills it. Without a source the report lists no
// installation and nothing counts as running.
struct StorageSources {
    // The installations in registry order with their directories; nothing
    // while the registry is unset.
    std::function<std::optional<std::vector<InstallationPaths>>()> installations;
    // Whether any installation has a launch session (downloading,
    // processing or running).
    std::function<bool()> any_session_active;
};

// Set once at start-up; replaces any sources before.
void set_storage_sources(StorageSources sources);

// Total size of everything below `dir`, links followed; 0 when it cannot be
// listed. A link to a file counts as the link itself; a link to a folder on
// the walk's own path (the same device and inode) counts nothing. Each
// folder's entries are measured on the parallel pool, so this blocks: call it
// from blocking work.
std::uint64_t dir_size(const std::filesystem::path& dir);

// The regular files of `dir` (links followed) whose names do not begin with
// "."; empty when it cannot be listed.
std::vector<FileStorageInfo> list_files(const std::filesystem::path& dir);

// Deletes everything inside `dir` and keeps `dir`. Never descends through a
// symbolic link: a link is removed, its target left alone. Errors are skipped.
void remove_dir_contents(const std::filesystem::path& dir);

// Space available to the user on the file system that holds `path` (asked at
// its nearest existing ancestor); 0 for a relative path or when none answers.
std::uint64_t available_space(const std::filesystem::path& path);

// The command bodies; they block (the table runs them on the blocking pool).
StorageInfo get_storage_info();
CacheInfo get_cache_info();
void clear_cache(const ClearCacheOptions& options);

// Called by config::register_commands.
void register_storage_commands(ipc::CommandTable& table);

}  // namespace wrenfold::config::common_storage
