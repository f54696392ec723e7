/*
 * Answers the provider interface from the Modrinth API. Each public method first gets the shared
 * repository, which the first caller builds, then turns its request into repository calls.
 * Downloads pick one version and one file through the two preferred_ helpers, leave the folder
 * alone when the target name is taken, and otherwise report progress and transfer. Only download
 * goes on to required dependencies, and it reports a failed one after all have been tried. File
 * system work goes through runtime::spawn_blocking.
 */
#include "modification/modrinth/provider.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "modification/content_download.hpp"
#include "modification/modrinth/repository.hpp"
#include "platform/error_subject.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/unicode/unicode.hpp"

namespace wrenfold::modification::modrinth::provider {

namespace fs = std::filesystem;
using models::ModrinthModVersionFile;
using models::ModrinthProjectVersion;
using repository::ModrinthRepository;

namespace {

auto logger() {
    return log::get("modification::modrinth::provider");
}

// Copies the viewed text, so the result can outlive the request's buffers. No value stays no
// value, and an empty text stays a present, empty one.
std::optional<std::string> owned(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The first "release", else the first version.
const ModrinthProjectVersion* preferred_version(const std::vector<ModrinthProjectVersion>& versions) {
    // The answer's order breaks ties: beta 3, release 2, release 1 gives release 2, while beta,
    // alpha gives the beta. The result points into `versions`, so the vector must stay alive and
    // unchanged while it is used.
    for (const auto& v : versions)
        if (v.version_type == "release") return &v;
    return versions.empty() ? nullptr : &versions.front();
}

// The first primary file, else the first file.
const ModrinthModVersionFile* preferred_file(const ModrinthProjectVersion& version) {
    // The result points into `version.files`; a version without files gives null, which callers
    // must check.
    for (const auto& f : version.files)
        if (f.primary) return &f;
    return version.files.empty() ? nullptr : &version.files.front();
}

awaitable<bool> path_taken(fs::path path) {
    // symlink_status does not follow links, so a dangling link also occupies the name. Only a
    // clear "not found" counts as free: another error yields file_type::none, hence "taken".
    const auto check = [&path] {
        std::error_code ec;
        return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
    };
    // The lambda borrows `path`, which was taken by value and so lives in this coroutine's frame
    // until the check is done.
    co_return co_await runtime::spawn_blocking(check);
}

void emit(std::string_view id, std::string_view name, std::string phase, std::uint64_t current, std::uint64_t total,
          std::optional<std::string> item) {
    content::emit_mod_progress({std::string(id), std::string(name), current, total, std::move(phase),
                                std::move(item), std::nullopt});
}

// The parameters are mostly references and views, which a coroutine does not copy, so await the
// result at once while the arguments live. Dependencies pass the id and name of the mod that needs
// them, so their progress counts under that mod.
awaitable<void> transfer(const ModrinthModVersionFile& file, fs::path dest, const fs::path& content_dir,
                         std::string_view id, std::string_view name,
                         const std::optional<cancellation::CancelWatch>& cancel) {
    co_await content::download_file_to(
        file.url, std::move(dest), file.size, content::domain_of_content_dir(content_dir),
        content::ProgressContext{id, name, "downloading"}, cancel, file.hashes.sha1);
}

// "Fabric" becomes "fabric"; a name outside the four gives no value, and the search then runs
// without a loader filter instead of asking for an unknown category.
std::optional<std::string> recognised_loader(std::optional<std::string_view> loader) {
    if (!loader) return std::nullopt;
    std::string lower = unicode::to_lower(*loader);
    if (lower == "forge" || lower == "neoforge" || lower == "fabric" || lower == "quilt") return lower;
    return std::nullopt;
}

}  // namespace

awaitable<std::vector<ApiCategory>> Modrinth::categories(std::string project_type) const {
    const ModrinthRepository& repo = *co_await modrinth::repository::get_or_init_modrinth();
    std::vector<ApiCategory> out;
    // The same list holds the loader entries that make() appends with the header "loader"; the
    // header test keeps them out.
    for (const auto& c : repo.categories)
        if (c.project_type == project_type && c.header == "categories") out.push_back({c.name, c.name});
    co_return out;
}

awaitable<model::ModificationPage> Modrinth::search(const SearchParams& params) const {
    const ModrinthRepository& repo = *co_await modrinth::repository::get_or_init_modrinth();
    repository::SearchQuery query;
    query.project_type = std::string(params.project_type);
    query.query = owned(params.query);
    query.offset = params.offset;
    query.page_size = params.page_size;
    query.game_version = owned(params.game_version);
    query.sort = owned(params.sort);
    for (const auto c : params.categories) query.categories.emplace_back(c);
    // Exclusions share the list with the wanted categories and differ only by the "!": "Magic"
    // becomes "!Magic", which search_facets sends as "categories:!magic".
    for (const auto c : params.excluded_categories) query.categories.push_back("!" + std::string(c));
    co_return co_await repo.get_modifications(std::move(query), recognised_loader(params.loader));
}

// Resolves version and file, transfers the file, then walks the required dependencies one after
// another. Dependencies of dependencies are not followed.
awaitable<DownloadedFile> Modrinth::download(const DownloadRequest& request) const {
    const ModrinthRepository& repo = *co_await modrinth::repository::get_or_init_modrinth();
    const std::string project_id(request.project_id);
    const auto loader = owned(request.loader);
    const auto game_version = owned(request.game_version);

    auto versions = co_await repo.get_mod_versions(project_id, loader, game_version);
    // No version for that game version: the newest of any.
    if (versions.empty() && game_version) versions = co_await repo.get_mod_versions(project_id, loader, std::nullopt);
    // `version` and `file` point into `versions`, so the fallback query that reassigns it has to
    // come before this line.
    const ModrinthProjectVersion* version = preferred_version(versions);
    if (!version) throw Error("No versions found for this mod");
    const ModrinthModVersionFile* file = preferred_file(*version);
    if (!file) throw Error("No files found");

    // Dependencies of another type, or without a project id, are passed over. The size of this
    // list is also the total of the "dependencies" progress.
    std::vector<std::string> required;
    for (const auto& d : version->dependencies)
        if (d.dependency_type == "required" && d.project_id) required.push_back(*d.project_id);

    // The file name comes from the answer and goes through checked_file_name before the join,
    // because operator/ drops content_dir when the right side is absolute.
    const fs::path dest = request.content_dir / content::checked_file_name(file->filename);
    DownloadedFile result{file->filename, version->id, version->version_number};
    // A taken name ends the call before any progress event and before the dependencies; the caller
    // gets the same result as after a transfer.
    if (co_await path_taken(dest)) co_return result;

    emit(request.project_id, request.name, "downloading", 0, file->size, std::nullopt);
    co_await transfer(*file, dest, request.content_dir, request.project_id, request.name, request.cancel);
    if (required.empty()) co_return result;

    emit(request.project_id, request.name, "dependencies", 0, required.size(), std::nullopt);
    // The first dependency that could not be placed, and why.
    std::optional<std::pair<std::string, std::exception_ptr>> failed;
    for (std::size_t i = 0; i < required.size(); ++i) {
        // Stands outside the try blocks below, so a cancel seen here ends the whole call instead
        // of being noted as one failed dependency.
        if (request.cancel && cancellation::is_cancelled(*request.cancel)) throw Error("cancelled", ErrorKind::Cancelled);
        const std::string& dep_project = required[i];
        std::vector<ModrinthProjectVersion> dep_versions;
        try {
            dep_versions = co_await repo.get_mod_versions(dep_project, loader, game_version);
        } catch (const std::exception&) {
            continue;  // a dependency that cannot be resolved is left to the user
        }
        // The fallback to any game version is not repeated here: a dependency with no version for
        // the wanted one gives null and is skipped.
        const ModrinthProjectVersion* dep_version = preferred_version(dep_versions);
        const ModrinthModVersionFile* dep_file = dep_version ? preferred_file(*dep_version) : nullptr;
        if (!dep_file) continue;

        // co_await is not allowed inside a catch handler, so this flag carries the outcome past it
        // to the recording step.
        bool plain_name = true;
        try {
            const fs::path dep_dest = request.content_dir / content::checked_file_name(dep_file->filename);
            if (!co_await path_taken(dep_dest))
                co_await transfer(*dep_file, dep_dest, request.content_dir, request.project_id, request.name,
                                  request.cancel);
        } catch (const std::exception& e) {
            logger()->warn("Failed to download dependency {}: {}", dep_file->filename, e.what());
            plain_name = dep_file->filename == content::plain_file_name_or_empty(dep_file->filename);
            if (!failed) failed.emplace(dep_file->filename, std::current_exception());
        }
        if (plain_name) {
            // Recorded also when the transfer failed; a name that is no file
            // name of the folder never is.
            const installation::mods::ModOriginRef origin{
                dep_project, "modrinth",
                dep_version->id ? std::optional<std::string_view>(*dep_version->id) : std::nullopt};
            // Everything is captured by reference, and `origin` views the version's id.
            // `dep_versions` and `origin` live until the end of this round, after the awaited
            // call.
            const auto record = [&] {
                content::update_content_cache(request.content_dir, dep_file->filename, origin,
                                              dep_version->version_number, std::nullopt);
            };
            co_await runtime::spawn_blocking(record);
        }
        // Counts by position, not by files placed: with three required and the second unresolved,
        // the events read 0, 1 and 3 of 3.
        emit(request.project_id, request.name, "dependencies", i + 1, required.size(), dep_file->filename);
    }
    if (failed) {
        // The mod stays; the answer says which dependency is missing and why
        // (a key of the page, its cause's kind beside it).
        auto [name, cause] = std::move(*failed);
        // "|" separates the key's places.
        const auto place = [](std::string_view text) {
            // Without this a "|" in a name would add a place and shift the ones after it.
            std::string out(text);
            std::replace(out.begin(), out.end(), '|', '/');
            return out;
        };
        // Mod "A|B", file "x.jar" and cause "timeout" give
        // "mods.dependencyFailed|A/B|x.jar|timeout". Cause and file name also travel unaltered
        // beside the key.
        throw SubjectError(fmt::format("mods.dependencyFailed|{}|{}|{}", place(request.name), place(name),
                                       place(error_text(cause))),
                           cause, name);
    }
    co_return result;
}

awaitable<DownloadedFile> Modrinth::download_version(const VersionDownloadRequest& request) const {
    const ModrinthRepository& repo = *co_await modrinth::repository::get_or_init_modrinth();
    const ModrinthProjectVersion version = co_await repo.get_version(std::string(request.version_id));
    // Checked before anything is written, so a version id paired with another project's id leaves
    // the folder untouched.
    if (version.project_id != request.project_id) throw Error("Version does not belong to this project", ErrorKind::Invalid);
    const ModrinthModVersionFile* file = preferred_file(version);
    if (!file) throw Error("No files found");

    const fs::path dest = request.content_dir / content::checked_file_name(file->filename);
    DownloadedFile result{file->filename, std::string(request.version_id), version.version_number};
    if (co_await path_taken(dest)) co_return result;
    emit(request.project_id, request.name, "downloading", 0, file->size, std::nullopt);
    co_await transfer(*file, dest, request.content_dir, request.project_id, request.name, request.cancel);
    co_return result;
}

awaitable<std::optional<RemoteVersion>> Modrinth::latest_version(std::string project_id,
                                                                 std::string current_version_id,
                                                                 std::optional<std::string> loader,
                                                                 std::string game_version) const {
    const ModrinthRepository& repo = *co_await modrinth::repository::get_or_init_modrinth();
    const auto versions = co_await repo.get_mod_versions(std::move(project_id), std::move(loader), game_version);
    // The candidate is the first release in the answer's order, else its first version. It is
    // compared with the current one by id alone, not by number or date.
    const ModrinthProjectVersion* version = preferred_version(versions);
    if (!version) co_return std::nullopt;
    const std::string id = version->id.value_or("");
    if (id == current_version_id) co_return std::nullopt;
    co_return RemoteVersion{id, version->version_number};
}

}  // namespace wrenfold::modification::modrinth::provider
