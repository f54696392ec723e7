#include "modification/commands/search.hpp"

#include <filesystem>
#include <system_error>

#include "cancellation/cancellation.hpp"
#include "installation/mods.hpp"
#include "modification/commands/shared.hpp"
#include "platform/error.hpp"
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
        if (ec) throw Error(text::os_error(ec));
    }
    return dir;
}

void emit_done(const DownloadModificationArgs& args) {
    shared::emit_mod_progress({.id = args.modification_id,
                               .name = args.modification_name,
                               .current = 0,
                               .total = 0,
                               .phase = "done",
                               .current_item = std::nullopt,
                               .installation_id = std::nullopt});
}

}  // namespace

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
    try {
        file = co_await p.download(request);
    } catch (...) {
        failure = error_text(std::current_exception());
    }
    registration.reset();
    if (!file) {
        emit_done(args);
        throw Error(failure);
    }

    const auto record = [&args, &content_dir, &file] {
        const installation::mods::ModOriginRef origin{args.modification_id, args.source, view(file->version_id),
                                                      view(args.icon_url), view(args.website_url)};
        try {
            shared::update_content_cache(content_dir, file->file_name, origin, view(file->version_name),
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
