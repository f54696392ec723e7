#include "coop/mods.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "coop/events.hpp"
#include "coop/runtime.hpp"
#include "installation/mods.hpp"
#include "installation/resourcepacks.hpp"
#include "installation/shaders.hpp"
#include "modification/content_download.hpp"
#include "modification/provider.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/group.hpp"

namespace wrenfold::coop::mods {

namespace fs = std::filesystem;
using model::ContentKind;
using model::ModRef;

namespace {

void add_shared(std::vector<ModRef>& out, const installation::content_cache::ContentInventory& inventory,
                ContentKind kind) {
    for (const auto& e : inventory.shared)
        out.push_back(ModRef{e.source, e.project_id, e.version_id, e.file_name, e.name, kind});
}

// The one folder an entry of this kind may be written to.
std::string_view folder_of(ContentKind kind) {
    switch (kind) {
        case ContentKind::Mod:
            return "mods";
        case ContentKind::ResourcePack:
            return "resourcepacks";
        case ContentKind::Shader:
            return "shaderpacks";
    }
    return "mods";
}

void record_origin(ContentKind kind, const fs::path& dir, const std::string& file_name,
                   const installation::mods::ModOriginRef& origin, std::optional<std::string_view> display) {
    std::lock_guard lock(modification::content::CONTENT_CACHE_WRITE);
    switch (kind) {
        case ContentKind::Mod:
            installation::mods::update_mod_cache(dir, file_name, origin, display, std::nullopt);
            break;
        case ContentKind::ResourcePack:
            installation::resourcepacks::update_resourcepack_cache(dir, file_name, origin, display, std::nullopt);
            break;
        case ContentKind::Shader:
            installation::shaders::update_shader_cache(dir, file_name, origin, display, std::nullopt);
            break;
    }
}

struct Run {
    fs::path game_directory;
    std::uint32_t total = 0;
    std::atomic<std::uint32_t> finished{0};
    std::mutex mutex;
    std::vector<std::string> failed;  // mod labels in the order they finished
};

boost::asio::awaitable<void> install_one(std::shared_ptr<Run> run, ModRef entry) {
    const std::string label = label_of(entry);
    emit_progress(run->finished.load(), run->total, label, "installing");

    const fs::path dir = run->game_directory / folder_of(entry.kind);
    {
        auto make_dir = [dir] {
            std::error_code ec;
            fs::create_directories(dir, ec);
            if (ec) throw os_failure("Failed to create", dir, ec);
        };
        co_await wrenfold::runtime::spawn_blocking(std::move(make_dir));
    }

    std::optional<std::string> failure;
    try {
        const auto& provider = modification::provider::provider_for(entry.source);
        modification::provider::VersionDownloadRequest request;
        request.project_id = entry.project_id;
        request.version_id = entry.version_id;
        request.name = label;
        request.content_dir = dir;
        const auto file = co_await provider.download_version(request);
        auto record = [&entry, &file, dir] {
            record_origin(entry.kind, dir, file.file_name,
                          installation::mods::ModOriginRef{entry.project_id, entry.source, entry.version_id},
                          file.version_name ? std::optional<std::string_view>(*file.version_name) : std::nullopt);
        };
        co_await wrenfold::runtime::spawn_blocking(std::move(record));
    } catch (const std::exception& e) {
        if (wrenfold::runtime::is_cancellation(std::current_exception())) throw;
        failure = e.what();
    }
    if (failure) {
        log::get("coop::mods")->warn("coop: failed to install {}: {}", label, *failure);
        if (entry.kind == ContentKind::Mod) {
            std::lock_guard lock(run->mutex);
            run->failed.push_back(label);
        }
    }
    const std::uint32_t now = ++run->finished;
    emit_progress(now, run->total, label, "installing");
}

}  // namespace

std::string label_of(const ModRef& entry) {
    if (!entry.name.empty()) return entry.name;
    if (!entry.file_name.empty()) return entry.file_name;
    return entry.project_id;
}

ModShare share_of(std::string_view installation_id) {
    ModShare share;
    const auto mods = installation::mods::mod_inventory(installation_id);
    add_shared(share.mods, mods, ContentKind::Mod);
    add_shared(share.mods, installation::resourcepacks::resourcepack_inventory(installation_id),
               ContentKind::ResourcePack);
    add_shared(share.mods, installation::shaders::shader_inventory(installation_id), ContentKind::Shader);
    share.local_only = mods.local_only;
    return share;
}

std::vector<ModRef> installed_refs(std::string_view installation_id) {
    return share_of(installation_id).mods;
}

std::vector<ModRef> missing_entries(const std::vector<ModRef>& lobby, const std::vector<ModRef>& local) {
    std::vector<ModRef> out;
    const runtime::PresentEntries present(local);
    for (const auto& entry : lobby)
        if (!present.contains(entry)) out.push_back(entry);
    return out;
}

void emit_progress(std::uint32_t current, std::uint32_t total, std::string name, std::string phase) {
    emit_event("lobby:mods", ModSyncProgress{current, total, std::move(name), std::move(phase)});
}

boost::asio::awaitable<void> install(installation::model::Installation installation, std::vector<ModRef> entries) {
    auto run = std::make_shared<Run>();
    run->game_directory = installation.game_directory_path();
    run->total = static_cast<std::uint32_t>(entries.size());
    const auto limit = static_cast<std::ptrdiff_t>(modification::content::download_concurrency());
    // A named job: g++ 12 destroys a capturing temporary of a co_await expression twice.
    auto job = [run](const ModRef& entry) { return install_one(run, entry); };
    co_await wrenfold::runtime::run_bounded(entries, limit, job);
    // The joined world's mods are durable before the join goes on, on every
    // file system they went to (a content folder may link to another disk).
    std::vector<fs::path> written{run->game_directory};
    for (const auto& entry : entries) {
        fs::path dir = run->game_directory / folder_of(entry.kind);
        if (std::find(written.begin(), written.end(), dir) == written.end()) written.push_back(std::move(dir));
    }
    const auto durable = [written = std::move(written)] {
        std::vector<fs::path> there;
        std::error_code ec;
        for (const auto& dir : written)
            if (fs::is_directory(dir, ec)) there.push_back(dir);
        download::sync_file_systems(there);
    };
    co_await wrenfold::runtime::spawn_blocking(durable);
    emit_progress(run->total, run->total, "", "done");
    std::vector<std::string> failed;
    {
        std::lock_guard lock(run->mutex);
        failed = run->failed;
    }
    if (!failed.empty()) {
        emit_event("lobby:mods_failed", failed);
        throw Error("lobby.error.modsInstallFailed");
    }
}

}  // namespace wrenfold::coop::mods
