/*
 * Builds the preview of a modpack version change. plan_modpack_update takes the installation's
 * lock, downloads the target archive into the staging folder, reads its entries and has diff_pack
 * compare them with the installed files; label_targets then adds version numbers before the result
 * goes into one ModpackUpdatePlan. Both sides of the comparison are matched by change_key, so they
 * must build their keys the same way. The staging folder is emptied before the download, and the
 * staged record is written only after the archive could be opened and read.
 */
#include "modification/modpacks/update_plan.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "cancellation/cancellation.hpp"
#include "installation/mods.hpp"
#include "installation/snapshot/create.hpp"
#include "modification/content_download.hpp"
#include "modification/modpacks/fetch.hpp"
#include "modification/modpacks/logger.hpp"
#include "modification/modpacks/staging.hpp"
#include "modification/modrinth/repository.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/zip/reader.hpp"

namespace wrenfold::modification::modpacks {

namespace {

namespace fs = std::filesystem;

// Trims before testing, so " 1.2 " gives "1.2" and "   " gives none. The result is a copy of its
// own, because the trimmed view still points into the caller's text.
std::optional<std::string> non_blank(std::string_view text) {
    const std::string_view t = unicode::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Works from the loader's type alone, so two versions of the same loader give the same name in the
// plan.
std::optional<std::string> loader_name(const std::optional<Modloader>& loader) {
    if (!loader) return std::nullopt;
    return std::string(installation::model::display_name(loader->type));
}

}  // namespace

// The result is a view into `path` and must not outlive it. A path that ends in a separator gives
// an empty name: `cut + 1` is then the length of the text, which substr accepts.
std::string_view file_name_of(std::string_view path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The prefixes keep a project id and a file name with the same text apart. With an id, "a-1.jar"
// and "a-2.jar" of one project share a key and count as one updated mod; without it they are one
// removed and one added.
std::string change_key(const std::optional<std::string>& project_id, std::string_view file_name) {
    if (project_id && !project_id->empty()) return "id:" + *project_id;
    return "file:" + std::string(file_name);
}

// The cache is searched by bare file name, so the folder part of `path` plays no role. Name first,
// version second.
std::pair<std::optional<std::string>, std::optional<std::string>> installed_label(const ModCache& cache,
                                                                                  std::string_view path) {
    const auto it = cache.find(std::string(file_name_of(path)));
    if (it == cache.end()) return {std::nullopt, std::nullopt};
    std::optional<std::string> version = non_blank(it->second.version);
    // Compared after trimming, so " ? " is dropped too.
    if (version == "?") version.reset();
    return {non_blank(it->second.name), std::move(version)};
}

// Indexes the installed files by key, walks the target for added and updated mods, then walks the
// installed files again for those no target mod claimed. With A at version 1 and B installed, and
// a target of A at version 2 and C, A is updated, C added and B removed.
PackDiff diff_pack(const std::vector<LockedFile>& current, const PackEntries& target,
                   const ModCache& cache) {
    std::unordered_map<std::string, const LockedFile*> by_key;
    by_key.reserve(current.size());
    // The map points into `current`, which must stay unchanged until the end. Of two files with
    // the same key, the later one is kept for the comparison.
    for (const LockedFile& f : current) by_key[change_key(f.project_id, file_name_of(f.path))] = &f;

    PackDiff diff;
    std::unordered_set<std::string> seen;
    for (const PackEntry& e : target) {
        // Only the target is filtered. Any file in `current` that matches no target mod is
        // reported as removed, whatever its path.
        if (!is_mod_path(e.path)) continue;
        const std::string_view name = file_name_of(e.path);
        std::string key = change_key(e.project_id, name);
        // Looked up before the key is moved into `seen`; after the move its text can no longer be
        // relied on.
        const auto found = by_key.find(key);
        seen.insert(std::move(key));
        if (found == by_key.end()) {
            diff.added.push_back({e.name, std::string(name), std::nullopt, e.version_id, std::nullopt});
            continue;
        }
        const LockedFile& f = *found->second;
        // Unchanged means same version id and same file name; a new name under the same id is
        // still an update.
        if (f.version_id == e.version_id && file_name_of(f.path) == name) continue;
        auto [label_name, label_version] = installed_label(cache, f.path);
        // The cache's name comes first, then the installed record's if it is not empty, then the
        // target's.
        std::string shown = label_name ? *label_name : !f.name.empty() ? f.name : e.name;
        diff.updated.push_back({std::move(shown), std::string(name), f.version_id, e.version_id,
                                std::move(label_version)});
    }
    for (const LockedFile& f : current) {
        if (seen.contains(change_key(f.project_id, file_name_of(f.path)))) continue;
        auto [label_name, label_version] = installed_label(cache, f.path);
        diff.removed.push_back({label_name ? *label_name : f.name, std::string(file_name_of(f.path)), f.version_id,
                                std::nullopt, std::move(label_version)});
    }
    return diff;
}

// Works in two passes: collect the distinct ids, then write the answers back. Three mods with ids
// x, y and x ask for x and y, and both mods with x get its number. `diff` is held by reference
// across the wait, so the caller must keep it alive until this is done.
boost::asio::awaitable<void> label_targets(PackDiff& diff) {
    std::vector<std::string> ids;
    for (const auto* list : {&diff.added, &diff.updated})
        for (const ModpackModChange& c : *list)
            if (c.to_version && std::find(ids.begin(), ids.end(), *c.to_version) == ids.end())
                ids.push_back(*c.to_version);
    if (ids.empty()) co_return;
    std::map<std::string, std::string> numbers;
    try {
        auto asking = modrinth::repository::version_numbers(std::move(ids));
        numbers = co_await std::move(asking);
    } catch (const std::exception& e) {
        logger()->warn("Modpack plan: the mods' version numbers could not be read: {}", e.what());
        co_return;
    }
    // An id without an answer, or with an empty number, leaves `to_label` none.
    for (auto* list : {&diff.added, &diff.updated})
        for (ModpackModChange& c : *list)
            if (c.to_version)
                if (const auto found = numbers.find(*c.to_version); found != numbers.end() && !found->second.empty())
                    c.to_label = found->second;
}

boost::asio::awaitable<ModpackUpdatePlan> plan_modpack_update(std::string installation_id,
                                                              std::optional<std::string> version_id) {
    // Held until the plan is returned, because everything below works in the installation's one
    // staging folder. The guard is declared after the lock and so is released before it.
    const auto lock = co_await update_lock(installation_id);
    const auto guard = co_await lock->lock();

    // Read once the lock is held. The references below point into `found`, which therefore has to
    // live as long as they do.
    const auto found = find_linked_installation(installation_id);
    const Installation& installation = found.first;
    const LinkedModpack& linked = found.second;
    const fs::path game_dir = installation.game_directory_path();
    const std::string target_version = version_id ? *version_id : linked.version_id;

    const fs::path staging = staging_dir(installation_id);
    (void)paths::remove_tree(staging);
    // A folder that already exists is no error here; only a real failure sets `ec`.
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) throw os_failure("Failed to create", staging, ec);

    const fs::path archive_path = staging / kArchiveName;
    std::optional<ModpackMeta> meta;
    std::string failure;
    std::exception_ptr cause;  // kept for its kind
    {
        cancellation::Registration registration = cancellation::register_operation(installation_id);
        try {
            FetchRequest request{linked.source, linked.project_id, installation_id, linked.name,
                                 archive_path,  registration.watch(), target_version};
            auto fetching = fetch_archive(std::move(request));
            meta = co_await std::move(fetching);
        } catch (...) {
            // Kept instead of rethrown at once, so that the "done" phase below is sent for a
            // failed download as well and the staging folder is emptied before the throw.
            failure = error_text(std::current_exception());
            cause = std::current_exception();
        }
    }
    content::emit_mod_phase(installation_id, linked.name, "done");
    if (!meta) {
        (void)paths::remove_tree(staging);
        throw Error(failure, cause);
    }

    const std::string source = linked.source;
    // Captures copies, as the work is handed to spawn_blocking and should not depend on this
    // coroutine's locals.
    const auto open = [source, archive_path] { return open_pack_archive(source, archive_path); };
    const zip::Archive archive = co_await runtime::spawn_blocking(open);
    auto reading = read_pack_contents(linked.source, archive);
    const PackContents contents = co_await std::move(reading);

    // A failure here is only logged: the plan is built from `contents`, already in memory, and
    // does not need the record.
    try {
        write_staged(installation_id, StagedPack{*meta, std::string(kArchiveName)});
    } catch (const std::exception& e) {
        logger()->warn("Failed to stage modpack archive: {}", e.what());
    }

    const auto read_state = [game_dir] {
        return std::pair{read_current_files(game_dir), installation::mods::read_mod_cache(game_dir / "mods")};
    };
    const auto state = co_await runtime::spawn_blocking(read_state);
    const CurrentFiles& current = state.first;
    PackDiff diff = diff_pack(current.files, contents.entries, state.second);
    // A CurseForge pack names its files by display name already, with no
    // version number to ask for.
    if (linked.source != "curseforge") {
        auto labelling = label_targets(diff);
        co_await std::move(labelling);
    }

    // Counts with the same path test as diff_pack, so pack entries that are not mods stay out of
    // the number.
    std::uint64_t target_mods = 0;
    for (const PackEntry& e : contents.entries) target_mods += is_mod_path(e.path) ? 1 : 0;

    const std::uint64_t saves = co_await installation::snapshot::saves_size(installation_id);

    // The target's id and number come from the fetched pack's own data, not from the requested
    // version. The initializers must keep the order in which the struct declares its members.
    co_return ModpackUpdatePlan{
        .installation_id = installation_id,
        .modpack_name = linked.name,
        .source = linked.source,
        .current_version_id = linked.version_id,
        .current_version_number = linked.version_number,
        .target_version_id = meta->version_id,
        .target_version_number = meta->version_number,
        .current_mc_version = installation.version,
        .target_mc_version = meta->mc_version,
        .current_loader = loader_name(installation.modloader),
        .target_loader = loader_name(meta->modloader),
        .current_mod_count = current.files.size(),
        .target_mod_count = target_mods,
        .added = std::move(diff.added),
        .updated = std::move(diff.updated),
        .removed = std::move(diff.removed),
        .saves_size_bytes = saves,
        .inferred_current_state = current.inferred,
    };
}

}  // namespace wrenfold::modification::modpacks
