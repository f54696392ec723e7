/*
 * Turns a modpack project, and optionally a version of it, into one archive on disk and a
 * ModpackMeta saying what game version and mod loader it needs. Each fetch goes through the same
 * steps: list what the service offers, choose one file, download it to `request.destination`, then
 * open that archive and read its index. The index can be read only once the download has finished,
 * since it comes out of the archive and not from the service. The version listing uses the same
 * two service queries but downloads nothing.
 */
#include "modification/modpacks/fetch.hpp"

#include <exception>

#include <fmt/format.h>

#include "modification/content_download.hpp"
#include "modification/curseforge/models.hpp"
#include "modification/curseforge/repository.hpp"
#include "modification/modpacks/formats.hpp"
#include "modification/modpacks/logger.hpp"
#include "modification/modrinth/repository.hpp"
#include "platform/error.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/zip/reader.hpp"
#include "util/http/api_error.hpp"

namespace wrenfold::modification::modpacks {

namespace {

namespace fs = std::filesystem;
using curseforge::models::CurseForgeFile;
using curseforge::models::CurseForgeFilesResponse;

constexpr std::string_view kFilesLabel = "CurseForge modpack files";

// Asks for a single page of 50 files and does not go on to the next, so a file missing from the
// result may still exist. fetch_curseforge_archive therefore asks for a missing id through
// curseforge_file before giving it up.
awaitable<std::vector<CurseForgeFile>> curseforge_files(const std::string& project_id) {
    auto request = curseforge::repository::curseforge_get(fmt::format("/mods/{}/files", project_id), kFilesLabel)
                       .query({{"pageSize", "50"}});
    CurseForgeFilesResponse answer = co_await std::move(request).json<CurseForgeFilesResponse>();
    co_return std::move(answer.data);
}

// A version beyond the first page is asked for directly; none when the
// service does not know it.
awaitable<std::optional<CurseForgeFile>> curseforge_file(const std::string& project_id, const std::string& file_id) {
    auto request =
        curseforge::repository::curseforge_get(fmt::format("/mods/{}/files/{}", project_id, file_id), kFilesLabel);
    // Only NotFound becomes an empty result. Any other failure is rethrown, because the caller
    // answers an empty result by installing a different file, which a dropped connection must not
    // bring about.
    try {
        auto answer = co_await std::move(request).json_or_not_found<curseforge::models::CurseForgeFileResponse>(
            "Modpack file not found");
        co_return std::move(answer.data);
    } catch (const util::http::ApiError& e) {
        if (e.kind() != util::http::ApiError::Kind::NotFound) throw;
    }
    co_return std::nullopt;
}

awaitable<std::vector<modrinth::models::ModrinthProjectVersion>> modrinth_versions(const std::string& project_id) {
    // Without the search's tags: fetching them first would cost the install two round trips.
    co_return co_await modrinth::repository::ModrinthRepository::get_mod_versions(project_id, std::nullopt,
                                                                                 std::nullopt);
}

// Progress and the checked download; the archive stays in its file.
awaitable<void> download_archive(const FetchRequest& request, const std::string& url, std::uint64_t size,
                                 std::optional<std::string> digest) {
    // Sent before the transfer begins, so that progress stands at 0 of `size` under the same id
    // and phase that the download is given below.
    content::emit_mod_progress({.id = request.progress_id,
                                .name = request.name,
                                .current = 0,
                                .total = size,
                                .phase = "downloading_pack",
                                .current_item = std::nullopt,
                                .installation_id = std::nullopt});
    const content::ProgressContext progress{request.progress_id, request.name, "downloading_pack"};
    auto transfer = content::download_file_to(url, request.destination, size, std::nullopt, progress,
                                              request.cancel, std::move(digest));
    co_await std::move(transfer);
}

// The index of the downloaded archive, read on the blocking pool.
template <class Index>
awaitable<Index> downloaded_index(const FetchRequest& request, std::string_view source, Index (*read)(const zip::Archive&)) {
    // The job runs on another thread, so it captures its own copies of the path and the source
    // name instead of referring to `request` or to the characters behind `source`.
    const fs::path path = request.destination;
    const std::string kind(source);
    const auto open_and_read = [path, kind, read] { return read(open_pack_archive(kind, path)); };
    co_return co_await runtime::spawn_blocking(open_and_read);
}

}  // namespace

// Chooses in this order: the requested id on the first page, the requested id asked for directly,
// the first file with release type 1, the first file of any type. With files 30 (type 2), 20 (type
// 1) and 10 (type 1) and no version requested, 20 is chosen; if 30 were the only one, it would be.
awaitable<ModpackMeta> fetch_curseforge_archive(const FetchRequest& request) {
    std::vector<CurseForgeFile> files = co_await curseforge_files(request.project_id);
    std::optional<CurseForgeFile> chosen;
    if (request.version_id) {
        // Ids are compared as decimal text, so a requested "020" does not match file 20.
        for (const auto& f : files)
            if (std::to_string(f.id) == *request.version_id) {
                chosen = f;
                break;
            }
        if (!chosen) {
            chosen = co_await curseforge_file(request.project_id, *request.version_id);
            if (!chosen)
                logger()->warn("CurseForge does not know file {} of modpack {}; installing its latest release instead",
                               *request.version_id, request.project_id);
        }
    }
    if (!chosen)
        for (const auto& f : files)
            if (f.release_type == 1) {
                chosen = f;
                break;
            }
    // Reached with nothing chosen only when the page holds no release. The emptiness check guards
    // front(), and an empty page then ends in the error below.
    if (!chosen && !files.empty()) chosen = files.front();
    if (!chosen) throw Error("No files found for this modpack");
    if (!chosen->download_url) throw Error("Modpack file has no download URL");

    co_await download_archive(request, *chosen->download_url, chosen->file_length, std::nullopt);
    const CfManifest manifest = co_await downloaded_index<CfManifest>(request, "curseforge", &read_cf_manifest);
    ModpackMeta meta;
    meta.mc_version = manifest.minecraft.version;
    // Only the first loader listed counts; a manifest without one leaves `modloader` at its
    // default.
    if (!manifest.minecraft.mod_loaders.empty())
        meta.modloader = parse_cf_modloader_id(manifest.minecraft.mod_loaders.front().id);
    meta.version_id = std::to_string(chosen->id);
    meta.version_number = chosen->display_name ? *chosen->display_name : chosen->file_name;
    co_return meta;
}

// `chosen` and `file` point into `versions`, which has to stay unchanged until the last use of
// `chosen` after the download. A requested id that is not in the list falls through to the first
// "release", then to the first version.
awaitable<ModpackMeta> fetch_modrinth_archive(const FetchRequest& request) {
    auto versions = co_await modrinth_versions(request.project_id);
    if (versions.empty()) throw Error("No versions found for this modpack");
    const modrinth::models::ModrinthProjectVersion* chosen = nullptr;
    if (request.version_id)
        for (const auto& v : versions)
            if (v.id == *request.version_id) {
                chosen = &v;
                break;
            }
    if (!chosen)
        for (const auto& v : versions)
            if (v.version_type == "release") {
                chosen = &v;
                break;
            }
    if (!chosen) chosen = &versions.front();
    if (chosen->files.empty()) throw Error("No files found");
    // The first file stands unless one is marked primary; the emptiness check above makes front()
    // valid.
    const modrinth::models::ModrinthModVersionFile* file = &chosen->files.front();
    for (const auto& f : chosen->files)
        if (f.primary) {
            file = &f;
            break;
        }
    // SHA-1 is preferred and SHA-512 used only when it is empty; with neither, the download gets
    // no digest.
    std::optional<std::string> digest;
    if (!file->hashes.sha1.empty())
        digest = file->hashes.sha1;
    else if (!file->hashes.sha512.empty())
        digest = file->hashes.sha512;

    co_await download_archive(request, file->url, file->size, std::move(digest));
    // Only the dependencies are kept here: the files are read when they are placed.
    const MrpackIndex index =
        co_await downloaded_index<MrpackIndex>(request, "modrinth", &read_mrpack_index_without_files);
    // A pack without this entry is refused only now, when its archive is already at the
    // destination.
    const auto mc = index.dependencies.find("minecraft");
    if (mc == index.dependencies.end()) throw Error("Minecraft version not found in modpack dependencies");
    ModpackMeta meta;
    meta.mc_version = mc->second;
    meta.modloader = extract_modloader_from_mrpack(index.dependencies);
    meta.version_id = chosen->id ? *chosen->id : chosen->version_number;
    meta.version_number = chosen->version_number;
    co_return meta;
}

// Takes the request by value: the coroutines it awaits hold only references to it, and this frame
// keeps it alive until they finish. Every source other than "curseforge" takes the Modrinth path.
awaitable<ModpackMeta> fetch_archive(FetchRequest request) {
    if (request.source == "curseforge") co_return co_await fetch_curseforge_archive(request);
    co_return co_await fetch_modrinth_archive(request);
}

awaitable<std::vector<ModpackVersion>> get_modpack_versions(std::string source, std::string modpack_id) {
    std::vector<ModpackVersion> out;
    if (source == "modrinth") {
        auto versions = co_await modrinth_versions(modpack_id);
        for (auto& v : versions)
            out.push_back({v.id ? *v.id : v.version_number, v.name, v.version_number, v.version_type, v.game_versions,
                           v.loaders, v.date_published});
    } else if (source == "curseforge") {
        auto files = co_await curseforge_files(modpack_id);
        for (auto& f : files) {
            ModpackVersion version;
            version.id = std::to_string(f.id);
            version.name = f.display_name ? *f.display_name : f.file_name;
            version.version_number = version.name;
            // Type 1 gives "release", 2 gives "beta" and every other number "alpha".
            version.version_type = f.release_type == 1 ? "release" : f.release_type == 2 ? "beta" : "alpha";
            // CurseForge puts game versions and loaders in one list, so the first character
            // separates them: "1.20.1" goes to the game versions, while "Forge" goes to the
            // loaders as "forge".
            for (const auto& g : f.game_versions) {
                if (!g.empty() && g[0] >= '0' && g[0] <= '9')
                    version.game_versions.push_back(g);
                else
                    version.loaders.push_back(unicode::to_lower(g));
            }
            out.push_back(std::move(version));
        }
    } else {
        throw Error(fmt::format("Unknown source: {}", source), ErrorKind::Invalid);
    }
    co_return out;
}

}  // namespace wrenfold::modification::modpacks
