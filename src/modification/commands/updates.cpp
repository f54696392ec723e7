#include "modification/commands/updates.hpp"

#include <exception>
#include <functional>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "installation/mods.hpp"
#include "installation/registry.hpp"
#include "installation/resourcepacks.hpp"
#include "installation/shaders.hpp"
#include "modification/content_download.hpp"
#include "modification/provider.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/group.hpp"
#include "platform/unicode/unicode.hpp"

namespace wrenfold::modification::commands::updates {
namespace {

constexpr std::ptrdiff_t kLookupsAtOnce = 8;

struct Lookup {
    std::string row_id;
    std::string project_id;
    std::string source;
    std::string version_id;
    // Null for a source without a catalogue: counted, never asked.
    const provider::ContentProvider* provider = nullptr;
};

// What the lookups of one check share; the workers finish on their own strands.
struct Collected {
    std::mutex mutex;
    std::uint64_t completed = 0;
    UpdateCheckResult result;
};

// An update, nothing when the file is up to date, or the failure's text.
using LookupOutcome = std::variant<std::optional<ModUpdateInfo>, std::string>;

awaitable<LookupOutcome> look_up(const Lookup& item, std::string game_version, std::optional<std::string> loader) {
    try {
        const auto remote = co_await item.provider->latest_version(item.project_id, item.version_id,
                                                                   std::move(loader), std::move(game_version));
        if (!remote) co_return std::optional<ModUpdateInfo>();
        co_return std::optional(ModUpdateInfo{item.row_id, item.project_id, item.source, remote->name, remote->id});
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
}

const provider::ContentProvider* catalogue_of(const std::string& source) {
    try {
        return &provider::provider_for(source);
    } catch (const Error&) {
        return nullptr;
    }
}

struct Target {
    std::string game_version;
    std::optional<std::string> loader;
};

enum class Kind { Mods, Resourcepacks, Shaders };

Target target_of(std::string_view id, Kind kind) {
    auto registry = installation::lock_registry();
    if (!registry) throw Error("Not initialized");
    for (const auto& inst : (*registry)->installations) {
        if (inst.id != id) continue;
        Target t{inst.version, std::nullopt};
        if (kind == Kind::Mods && inst.modloader)
            t.loader = unicode::to_lower(installation::model::display_name(inst.modloader->type));
        return t;
    }
    throw installation::installation_not_found(id);
}

std::vector<installation::mods::ModInfo> rows_of(const std::string& id, Kind kind) {
    switch (kind) {
        case Kind::Mods:
            return installation::mods::get_installation_mods(id);
        case Kind::Resourcepacks:
            return installation::resourcepacks::get_installation_resourcepacks(id);
        case Kind::Shaders:
            return installation::shaders::get_installation_shaders(id);
    }
    return {};
}

std::string_view progress_kind(Kind kind) {
    switch (kind) {
        case Kind::Mods:
            return "mods";
        case Kind::Resourcepacks:
            return "resourcepacks";
        case Kind::Shaders:
            return "shaders";
    }
    return "";
}

awaitable<UpdateCheckResult> check(std::string id, Kind kind) {
    Target target = target_of(id, kind);
    const auto list = [&id, kind] { return rows_of(id, kind); };
    const std::vector<installation::mods::ModInfo> rows = co_await runtime::spawn_blocking(list);

    std::vector<CheckItem> items;
    items.reserve(rows.size());
    for (const auto& row : rows) items.push_back({row.id, row.project_id, row.source, row.version_id});
    UpdateCheckProgress progress{fmt::format("updates:{}:{}", progress_kind(kind), id), id, 0};
    co_return co_await check_content_updates_reporting(std::move(items), std::move(progress),
                                                       std::move(target.game_version), std::move(target.loader));
}

}  // namespace

void emit_check_progress(const UpdateCheckProgress& progress, std::uint64_t completed) {
    content::emit_mod_progress({.id = progress.id,
                                .name = progress.name,
                                .current = completed,
                                .total = progress.total,
                                .phase = completed < progress.total ? "checking_updates" : "done",
                                .current_item = std::nullopt,
                                .installation_id = std::nullopt});
}

awaitable<UpdateCheckResult> check_content_updates_reporting(std::vector<CheckItem> items,
                                                             UpdateCheckProgress progress, std::string game_version,
                                                             std::optional<std::string> loader) {
    Collected collected;
    std::vector<Lookup> lookups;
    for (auto& item : items) {
        if (!item.project_id || !item.source || !item.version_id) {
            collected.result.unchecked.push_back(std::move(item.id));
            continue;
        }
        const provider::ContentProvider* provider = catalogue_of(*item.source);
        if (!provider) collected.result.unchecked.push_back(item.id);
        lookups.push_back({std::move(item.id), std::move(*item.project_id), std::move(*item.source),
                           std::move(*item.version_id), provider});
    }
    progress.total = lookups.size();
    emit_check_progress(progress, 0);
    if (lookups.empty()) co_return std::move(collected.result);

    const auto run_one = [&](const Lookup& item) -> awaitable<void> {
        LookupOutcome outcome = std::optional<ModUpdateInfo>();
        if (item.provider) outcome = co_await look_up(item, game_version, loader);
        const std::lock_guard lock(collected.mutex);
        ++collected.completed;
        if (auto* update = std::get_if<std::optional<ModUpdateInfo>>(&outcome); update && *update)
            collected.result.updates.push_back(std::move(**update));
        if (auto* error = std::get_if<std::string>(&outcome))
            collected.result.failed.push_back({item.row_id, std::move(*error)});
        emit_check_progress(progress, collected.completed);
    };
    co_await runtime::run_bounded(lookups, kLookupsAtOnce, run_one);
    if (const auto& failed = collected.result.failed; !failed.empty())
        log::get("modification::commands::updates")
            ->warn("{} of {} update lookups failed, the first: {}", failed.size(), lookups.size(),
                   failed.front().error);
    co_return std::move(collected.result);
}

awaitable<UpdateCheckResult> check_mod_updates(std::string id) {
    return check(std::move(id), Kind::Mods);
}

awaitable<UpdateCheckResult> check_resourcepack_updates(std::string id) {
    return check(std::move(id), Kind::Resourcepacks);
}

awaitable<UpdateCheckResult> check_shader_updates(std::string id) {
    return check(std::move(id), Kind::Shaders);
}

}  // namespace wrenfold::modification::commands::updates
