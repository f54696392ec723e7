#include "modification/commands/search.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "cancellation/cancellation.hpp"
#include "installation/mods.hpp"
#include "modification/commands/shared.hpp"
#include "modification/content_download.hpp"
#include "modification/content_filter.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "util/window/window.hpp"

namespace wrenfold::modification::commands::search {
namespace {

namespace fs = std::filesystem;

std::optional<std::string_view> view(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::string_view changed_event(const std::optional<std::string>& content_type) {
    if (content_type == "resourcepacks") return "resourcepacks:changed";
    if (content_type == "shaders") return "shaders:changed";
    return "mods:changed";
}

// The content folder, created with its parents when nothing is there yet.
fs::path prepare_content_dir(const DownloadModificationArgs& args) {
    fs::path dir = shared::get_content_dir(args.installation_id, view(args.content_type));
    std::error_code ec;
    const auto status = fs::symlink_status(dir, ec);
    if (!fs::exists(status)) {
        ec.clear();
        fs::create_directories(dir, ec);
        if (ec) throw os_failure("Failed to create", dir, ec);
    }
    return dir;
}

void emit_done(const DownloadModificationArgs& args) {
    content::emit_mod_phase(args.modification_id, args.modification_name, "done");
}

std::int32_t clamp_to_i32(std::uint64_t n) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

provider::SearchParams params_of(const SearchModificationsArgs& args) {
    provider::SearchParams p;
    p.project_type = args.project_type;
    p.offset = args.offset;
    p.page_size = args.page_size;
    p.query = view(args.search_filter);
    p.game_version = view(args.game_version);
    p.loader = view(args.modloader);
    p.sort = view(args.sort);
    p.categories.assign(args.categories.begin(), args.categories.end());
    p.excluded_categories.assign(args.excluded_categories.begin(), args.excluded_categories.end());
    return p;
}

// Removes the blocked hits and lowers the total by their number, never
// wrapping below the smallest total.
void filter_page(model::ModificationPage& page) {
    const std::int64_t removed = clamp_to_i32(content_filter::drop_blocked_hits(page.mods));
    page.pagination.total_count = static_cast<std::int32_t>(std::max<std::int64_t>(
        std::int64_t{page.pagination.total_count} - removed, std::numeric_limits<std::int32_t>::min()));
}

}  // namespace

awaitable<model::ModificationPage> search_modifications(SearchModificationsArgs args) {
    // Nothing is looked up or asked for an unknown source.
    const provider::ContentProvider& p = provider::provider_for(args.source);
    const provider::SearchParams params = params_of(args);
    const bool restricted = co_await content_filter::is_restricted_region();

    if (restricted && params.query && content_filter::contains_blocked_term(*params.query)) {
        model::ModificationPage empty;
        empty.pagination = {clamp_to_i32(args.offset), clamp_to_i32(args.page_size), 0};
        co_return empty;
    }

    const std::uint64_t key = provider::cache_key(p.id(), params);
    std::optional<model::ModificationPage> page = provider::SEARCH_CACHE.lock()->get(key);
    if (!page) {
        // The cache is not held across the request: identical searches that
        // miss together both ask, and the later page stays.
        page = co_await p.search(params);
        provider::SEARCH_CACHE.lock()->put(key, *page);
    }
    if (restricted) filter_page(*page);
    co_return std::move(*page);
}

awaitable<std::vector<provider::ApiCategory>> get_modification_categories(std::string source,
                                                                          std::string project_type) {
    const provider::ContentProvider& p = provider::provider_for(source);
    co_return co_await p.categories(std::move(project_type));
}

awaitable<std::string> download_modification(DownloadModificationArgs args) {
    // An unknown source is told before the installation is looked up.
    const provider::ContentProvider& p = provider::provider_for(args.source);
    const auto prepare = [&args] { return prepare_content_dir(args); };
    const fs::path content_dir = co_await runtime::spawn_blocking(prepare);

    // Kept for the whole download: a second download of the same project has
    // its own registration, so both stay cancellable.
    cancellation::Registration registration = cancellation::register_operation(args.modification_id);
    provider::DownloadRequest request;
    request.project_id = args.modification_id;
    request.name = args.modification_name;
    request.content_dir = content_dir;
    request.game_version = view(args.game_version);
    request.loader = view(args.loader);
    request.website_url = view(args.website_url);
    request.cancel = registration.watch();

    std::optional<provider::DownloadedFile> file;
    std::string failure;
    std::exception_ptr cause;  // kept for its kind
    try {
        file = co_await p.download(request);
    } catch (...) {
        failure = error_text(std::current_exception());
        cause = std::current_exception();
    }
    registration.reset();
    if (!file) {
        emit_done(args);
        throw Error(failure, cause);
    }

    // Answered only once the file and its dependencies are durable.
    const auto durable = [&content_dir] {
        const fs::path written[] = {content_dir};
        download::sync_file_systems(written);
    };
    try {
        co_await runtime::spawn_blocking(durable);
    } catch (...) {
        emit_done(args);
        throw;
    }

    const auto record = [&args, &content_dir, &file] {
        const installation::mods::ModOriginRef origin{args.modification_id, args.source, view(file->version_id),
                                                      view(args.icon_url), view(args.website_url)};
        try {
            content::update_content_cache(content_dir, file->file_name, origin, view(file->version_name),
                                          view(args.author));
        } catch (const std::exception&) {
            // The file is in place; a cache that could not be written only
            // loses the origin shown in the list.
        }
    };
    co_await runtime::spawn_blocking(record);
    util::window::emit(changed_event(args.content_type), args.installation_id);
    emit_done(args);
    co_return file->file_name;
}

}  // namespace wrenfold::modification::commands::search
