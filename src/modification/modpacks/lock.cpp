#include "modification/modpacks/lock.hpp"

#include <system_error>

#include <fmt/format.h>

#include "installation/mods.hpp"
#include "installation/registry.hpp"
#include "modification/kept_downloads.hpp"
#include "modification/modpacks/logger.hpp"
#include "platform/document/change.hpp"
#include "platform/document/document.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error.hpp"
#include "platform/json/indent.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/text.hpp"

namespace wrenfold::modification::modpacks {

namespace fs = std::filesystem;

bool is_mod_path(std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    return p.size() >= 9 && p.starts_with("mods/") && p.find('/', 5) == std::string::npos && p.ends_with(".jar");
}

void write_lock(const fs::path& game_dir, const ModpackMeta& meta, const PackEntries& entries,
                std::span<const fs::path> written) {
    ModpackLock lock{meta.version_id, meta.version_number, {}};
    for (const auto& e : entries)
        if (is_mod_path(e.path)) lock.files.push_back({e.path, e.name, e.project_id, e.version_id});
    const std::string text = json::to_indented_text(lock);
    const fs::path path = game_dir / kLockFileName;
    // A lock that is not written fails the operation: an old one would name
    // the previous version's mods as the pack's.
    const auto fail = [&path](const std::string& why, ErrorClass kind) {
        logger()->warn("Failed to write modpack lockfile: {}: {}", path.string(), why);
        throw Error(fmt::format("Failed to write modpack lockfile: {}", why), kind);
    };
    // The lock says the pack's files are in, so they are durable first: a
    // power cut never leaves a lock that names files it took back. The lock
    // itself is atomic and synced, so that a crash never leaves a torn one.
    try {
        std::vector<fs::path> folders{game_dir};
        folders.insert(folders.end(), written.begin(), written.end());
        download::sync_file_systems(folders);
        paths::write_atomically_or_throw(path, text, paths::unique_temp_beside(path), 0644);
    } catch (const std::exception& e) {
        fail(e.what(), classify(e));
    }
    // The pack's files are durable in the game folder: what was kept of them for another try goes.
    std::vector<std::string> digests;
    for (const auto& e : entries)
        if (e.digest) digests.push_back(*e.digest);
    content::kept::let_go_later(content::kept::default_folder(), std::move(digests));
}

namespace {

// The lock, or nothing when it is missing or damaged.
std::optional<ModpackLock> read_lock(const fs::path& game_dir) {
    const auto text = paths::try_read_file(game_dir / kLockFileName);
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    try {
        return json::from_text<ModpackLock>(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> read_lock_version(const fs::path& game_dir) {
    auto lock = read_lock(game_dir);
    if (!lock) return std::nullopt;
    return std::move(lock->version_id);
}

CurrentFiles read_current_files(const fs::path& game_dir) {
    // A damaged lock is rebuilt from the mods cache below.
    if (auto lock = read_lock(game_dir)) return {std::move(lock->files), false};
    CurrentFiles out{{}, true};
    for (const auto& [file_name, origin] : installation::mods::read_mod_cache(game_dir / "mods")) {
        if (!file_name.ends_with(".jar")) continue;
        out.files.push_back({"mods/" + file_name, origin.name.empty() ? file_stem_of(file_name) : origin.name,
                             origin.project_id, origin.version_id});
    }
    return out;
}

namespace {

Installation* find_in(installation::InstallationConfiguration& doc, std::string_view id) {
    for (auto& i : doc.installations)
        if (i.id == id) return &i;
    return nullptr;
}

}  // namespace

std::pair<Installation, LinkedModpack> find_linked_installation(std::string_view installation_id) {
    auto registry = installation::lock_registry();
    if (!registry) throw Error(std::string(installation::kNotInitialized));
    const Installation* found = find_in(**registry, installation_id);
    if (!found) throw installation::installation_not_found(installation_id);
    if (!found->linked_modpack) throw Error("Installation is not linked to a modpack");
    return {*found, *found->linked_modpack};
}

Installation record_installed_version(std::string_view installation_id, const ModpackMeta& meta) {
    auto registry = installation::lock_registry();
    if (!registry) throw Error(std::string(installation::kNotInitialized));
    Installation* found = find_in(**registry, installation_id);
    if (!found) throw installation::installation_not_found(installation_id);
    // A refused write leaves memory as the file is.
    document::Change change(**registry);
    found->version = meta.mc_version;
    found->version_type = Installation::get_version_type(meta.mc_version);
    found->modloader = meta.modloader;
    if (found->linked_modpack) {
        found->linked_modpack->version_id = meta.version_id;
        found->linked_modpack->version_number = meta.version_number;
    }
    Installation copy = *found;
    change.save();
    return copy;
}

void unlink_modpack(std::string_view installation_id) {
    auto registry = installation::lock_registry();
    if (!registry) throw Error(std::string(installation::kNotInitialized));
    Installation* found = find_in(**registry, installation_id);
    if (!found) throw installation::installation_not_found(installation_id);
    document::Change change(**registry);
    found->linked_modpack.reset();
    change.save();
}

}  // namespace wrenfold::modification::modpacks
