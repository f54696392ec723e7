// The provider's two downloads: a project's preferred file with its required
// dependencies, and one exact file.

#include <system_error>

#include <spdlog/spdlog.h>

#include "modification/content_download.hpp"
#include "modification/curseforge/files.hpp"
#include "modification/curseforge/models.hpp"
#include "modification/curseforge/provider.hpp"
#include "modification/curseforge/repository.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::modification::curseforge::provider {

namespace fs = std::filesystem;
using models::CurseForgeFile;

namespace {

constexpr std::int32_t kRequiredDependency = 3;

auto logger() {
    return log::get("modification::curseforge::provider");
}

[[noreturn]] void restricted(std::string_view page) {
    throw Error("CURSEFORGE_RESTRICTED:" + std::string(page));
}

DownloadedFile downloaded(const CurseForgeFile& file) {
    return {file.file_name, std::to_string(file.id), file.display_name};
}

awaitable<bool> path_taken(fs::path path) {
    const auto check = [&path] {
        std::error_code ec;
        return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
    };
    co_return co_await runtime::spawn_blocking(check);
}

void emit(std::string_view id, std::string_view name, std::string phase, std::uint64_t current, std::uint64_t total) {
    content::emit_mod_progress(
        {std::string(id), std::string(name), current, total, std::move(phase), std::nullopt, std::nullopt});
}

// The file's "downloadUrl" as sent: these records carry no digest, so the
// length is the one check and the address must be https or this machine.
awaitable<void> transfer(const CurseForgeFile& file, fs::path dest, const fs::path& content_dir, std::string_view id,
                         std::string_view name, const std::optional<cancellation::CancelWatch>& cancel) {
    co_await content::download_file_to(*file.download_url, std::move(dest), file.file_length,
                                       content::domain_of_content_dir(content_dir),
                                       content::ProgressContext{id, name, "downloading"}, cancel);
}

// The project's listing for the request's game version and loader; an empty
// one for a game version is asked again without it (a failure then counts as
// empty).
awaitable<std::vector<CurseForgeFile>> project_files(const DownloadRequest& request) {
    const auto pairs = [&](bool with_game_version) {
        util::http::Pairs out{{"pageSize", "50"}};
        if (with_game_version && request.game_version) out.emplace_back("gameVersion", *request.game_version);
        if (const auto type = curseforge_loader_type(request.loader)) out.emplace_back("modLoaderType", *type);
        return out;
    };
    const std::string path = files::files_path(request.project_id);
    util::http::Pairs first = pairs(true);
    auto answer = co_await files::list_files(path, "CurseForge mod files", std::move(first));
    if (!answer.data.empty() || !request.game_version) co_return std::move(answer.data);
    util::http::Pairs again = pairs(false);
    try {
        answer = co_await files::list_files(path, "CurseForge mod files", std::move(again));
    } catch (const std::exception&) {
    }
    co_return std::move(answer.data);
}

// One required dependency: fetched unless present, and recorded as coming
// from CurseForge even when its transfer failed. One that cannot be had is
// skipped without a word.
awaitable<void> fetch_dependency(const DownloadRequest& request, std::int64_t mod_id) {
    const std::string project = std::to_string(mod_id);
    std::vector<CurseForgeFile> listing;
    // Any version for any loader: what the project needs is whatever CurseForge lists first.
    util::http::Pairs pairs{{"pageSize", "10"}};
    std::string path = files::files_path(project);
    try {
        auto answer = co_await files::list_files(path, "CurseForge dependency files", std::move(pairs));
        listing = std::move(answer.data);
    } catch (const std::exception&) {
        co_return;
    }
    const CurseForgeFile* file = files::preferred_file(listing);
    if (!file || !file->download_url) co_return;

    bool plain_name = true;
    try {
        const fs::path dest = request.content_dir / content::checked_file_name(file->file_name);
        if (!co_await path_taken(dest))
            co_await transfer(*file, dest, request.content_dir, request.project_id, request.name, request.cancel);
    } catch (const std::exception& e) {
        logger()->warn("Failed to download dependency {}: {}", file->file_name, e.what());
        plain_name = file->file_name == content::plain_file_name_or_empty(file->file_name);
    }
    // A name that is no file name of the folder is never recorded.
    if (!plain_name) co_return;
    const std::string version_id = std::to_string(file->id);
    const installation::mods::ModOriginRef origin{project, "curseforge", version_id};
    const std::optional<std::string_view> version =
        file->display_name ? std::optional<std::string_view>(*file->display_name) : std::nullopt;
    const auto record = [&] {
        content::update_content_cache(request.content_dir, file->file_name, origin, version, std::nullopt);
    };
    co_await runtime::spawn_blocking(record);
}

}  // namespace

awaitable<DownloadedFile> CurseForge::download(const DownloadRequest& request) const {
    const std::vector<CurseForgeFile> listing = co_await project_files(request);
    const CurseForgeFile* file = files::preferred_file(listing);
    if (!file) throw Error("No files found for this mod");
    if (!file->download_url) restricted(request.website_url ? *request.website_url : files::project_page(request.project_id));

    const fs::path dest = request.content_dir / content::checked_file_name(file->file_name);
    const DownloadedFile result = downloaded(*file);
    if (co_await path_taken(dest)) co_return result;
    co_await transfer(*file, dest, request.content_dir, request.project_id, request.name, request.cancel);

    std::vector<std::int64_t> required;
    for (const auto& d : file->dependencies)
        if (d.relation_type == kRequiredDependency) required.push_back(d.mod_id);
    if (required.empty()) co_return result;

    emit(request.project_id, request.name, "dependencies", 0, required.size());
    for (std::size_t i = 0; i < required.size(); ++i) {
        if (request.cancel && cancellation::is_cancelled(*request.cancel)) throw Error("cancelled", ErrorKind::Cancelled);
        co_await fetch_dependency(request, required[i]);
        emit(request.project_id, request.name, "dependencies", i + 1, required.size());
    }
    co_return result;
}

awaitable<DownloadedFile> CurseForge::download_version(const VersionDownloadRequest& request) const {
    const std::string path =
        files::files_path(request.project_id) + "/" + text::path_segment(request.version_id);
    auto lookup = repository::curseforge_get(path, "CurseForge mod file");
    auto answer = co_await std::move(lookup).json<models::CurseForgeFileResponse>();
    const CurseForgeFile file = std::move(answer.data);
    if (!file.download_url) restricted(files::project_page(request.project_id));

    const fs::path dest = request.content_dir / content::checked_file_name(file.file_name);
    const DownloadedFile result = downloaded(file);
    if (co_await path_taken(dest)) co_return result;
    emit(request.project_id, request.name, "downloading", 0, file.file_length);
    co_await transfer(file, dest, request.content_dir, request.project_id, request.name, request.cancel);
    co_return result;
}

}  // namespace wrenfold::modification::curseforge::provider
