#pragma once

// What lies on disk for snapshots: the records of "manifest.json" and
// "pending.json", the folders under the launcher's "snapshots" folder, the
// clock shared with the game launch and the settings switch.
//
//   snapshots/<dir_key>/pending.json
//   snapshots/<dir_key>/<snapshot id>/manifest.json
//   snapshots/<dir_key>/<snapshot id>/files/...

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/model.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::installation::snapshot {

using model::Installation;

// One file of the game directory's "mods", recorded entry by entry.
struct ManifestEntry {
    std::string path;  // relative to "mods", "/"-separated
    std::string sha1;  // the blob's digest when stored, else empty
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
    bool stored = false;  // held only in the resource store, pinned

    static constexpr std::string_view json_name = "ManifestEntry";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using json::field;
        using M = ManifestEntry;
        return std::tuple{field<&M::path>("path").required(), field<&M::sha1>("sha1"),
                          field<&M::size>("size").required(), field<&M::mtime_ms>("mtime_ms").required(),
                          field<&M::stored>("stored").required()};
    }
    bool operator==(const ManifestEntry&) const = default;
};

// "manifest.json" of one snapshot.
struct Snapshot {
    std::string id;
    std::string installation_id;
    std::uint64_t created_at = 0;
    std::string reason;
    std::optional<std::string> label;
    std::string version;
    std::string version_type;
    std::optional<model::Modloader> modloader;
    std::optional<model::LinkedModpack> linked_modpack;
    bool includes_saves = false;
    std::uint64_t size_bytes = 0;
    std::uint64_t mods_count = 0;
    std::vector<std::string> captured;
    std::vector<ManifestEntry> mod_manifest;
    // The size of the copied modpack lock file, when the snapshot holds one.
    std::optional<std::uint64_t> lock_size;

    static constexpr std::string_view json_name = "Snapshot";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using json::field;
        using S = Snapshot;
        return std::tuple{field<&S::id>("id").required(),
                          field<&S::installation_id>("installation_id").required(),
                          field<&S::created_at>("created_at").required(),
                          field<&S::reason>("reason").required(),
                          field<&S::label>("label"),
                          field<&S::version>("version").required(),
                          field<&S::version_type>("version_type").required(),
                          field<&S::modloader>("modloader"),
                          field<&S::linked_modpack>("linked_modpack"),
                          field<&S::includes_saves>("includes_saves"),
                          field<&S::size_bytes>("size_bytes"),
                          field<&S::mods_count>("mods_count"),
                          field<&S::captured>("captured"),
                          field<&S::mod_manifest>("mod_manifest"),
                          field<&S::lock_size>("lock_size")};
    }
    bool operator==(const Snapshot&) const = default;
};

// "pending.json": the snapshot taken before an installation's last modpack
// update, and the crash recorded after it.
struct PendingRollback {
    std::string installation_id;
    std::string installation_name;
    std::string snapshot_id;
    std::string modpack_name;
    std::optional<std::string> from_version;
    std::optional<std::string> to_version;
    std::uint64_t applied_at = 0;
    std::optional<std::uint64_t> crashed_at;
    std::optional<std::string> failure;

    static constexpr std::string_view json_name = "PendingRollback";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using json::field;
        using P = PendingRollback;
        return std::tuple{field<&P::installation_id>("installation_id").required(),
                          field<&P::installation_name>("installation_name").required(),
                          field<&P::snapshot_id>("snapshot_id").required(),
                          field<&P::modpack_name>("modpack_name").required(),
                          field<&P::from_version>("from_version"),
                          field<&P::to_version>("to_version"),
                          field<&P::applied_at>("applied_at").required(),
                          field<&P::crashed_at>("crashed_at"),
                          field<&P::failure>("failure")};
    }
    bool operator==(const PendingRollback&) const = default;
};

// The launcher folder's "snapshots".
std::filesystem::path snapshots_root();
std::filesystem::path installation_root(std::string_view installation_id);
std::filesystem::path installation_root_at(const std::filesystem::path& root, std::string_view installation_id);
std::filesystem::path snapshot_dir(std::string_view installation_id, std::string_view snapshot_id);
std::filesystem::path snapshot_dir_at(const std::filesystem::path& root, std::string_view installation_id,
                                      std::string_view snapshot_id);

// The pin key of a snapshot's stored mods: "snapshot:<dir_key>:<snapshot id>".
// Every pin key of an installation's snapshots begins with pin_prefix.
std::string pin_prefix(std::string_view installation_id);
std::string pin_key(std::string_view installation_id, std::string_view snapshot_id);

// Whether `id` can be a snapshot id ("1718000000000" or "1718000000000-2"),
// so that it names one folder and nothing else.
bool is_snapshot_id(std::string_view id);
// Throws "Invalid snapshot id" unless is_snapshot_id.
void check_snapshot_id(std::string_view id);

// A copy of the installation's record; throws "Installation not found".
Installation find_installation(std::string_view installation_id);

// Milliseconds since the Unix epoch now; 0 before it.
std::uint64_t now_ms();

// The setting `create_snapshots`.
bool enabled();

// Writes a record indented to `path` through a temporary file and a rename.
// Throws wrenfold::Error with the system's text.
void write_record_atomically(const std::filesystem::path& path, const std::string& text);

// The lock that keeps snapshots and restores of one installation apart (held
// for the whole of one). Take it after any modpack update lock.
std::unique_lock<std::mutex> lock_installation(std::string_view installation_id);

}  // namespace wrenfold::installation::snapshot
