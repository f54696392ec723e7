/*
 * Launches a game version from a record passed in by the caller, with no lookup in the
 * installation registry. start_fast_minecraft marks the id as Downloading and spawns the task,
 * which settles things in order: game directory, loader build, OptiFine build, account, and then
 * the launch itself through run_launch. Each early exit sets the id back to Idle before it
 * returns, because nothing else in the task would. When the loader list cannot be fetched, the
 * build of an installed version folder takes its place; the OptiFine list has no such fallback.
 */
#include "game/quick_start.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "api/version_list_repository/loader_lists.hpp"
#include "api/version_list_repository/startup.hpp"
#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "game/manager.hpp"
#include "game/output.hpp"
#include "game/sessions.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::game {

namespace fs = std::filesystem;
namespace vlr = api::version_list_repository;
using installation::model::Installation;
using installation::model::LoaderType;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("game"); }

// The dashes on both sides are part of the match: "1.20-forge-" fits neither "1.20.1-forge-47.2.0"
// nor "1.20-neoforge-1".
std::string_view loader_word(LoaderType loader) {
    switch (loader) {
        case LoaderType::Forge: return "-forge-";
        case LoaderType::NeoForge: return "-neoforge-";
        case LoaderType::Fabric: return "-fabric-";
        case LoaderType::Quilt: return "-quilt-";
    }
    return "-";
}

std::string loader_name(LoaderType loader) { return std::string(json::enum_name(loader)); }

// Takes the first entry as the service lists it; nothing is sorted here. An empty list gives none,
// which is not a failure.
std::optional<std::string> first_loader(const std::vector<vlr::LoaderMetaItem>& items) {
    if (items.empty()) return std::nullopt;
    return items.front().loader.version;
}

// The loader build the launch uses: from the catalogue or the loader's meta
// service. Throws when the list cannot be had.
boost::asio::awaitable<std::optional<std::string>> listed_loader_build(LoaderType loader, std::string game_version) {
    // A version absent from a list that did arrive is an answer, not an exception, so the caller
    // does not fall back to an installed build for it. Forge prefers the recommended build and
    // uses the latest when there is no recommendation.
    switch (loader) {
        case LoaderType::Forge: {
            const auto repository = co_await vlr::await_repository(vlr::Lists::Loaders);
            for (const auto& entry : repository->forge_versions)
                if (entry.minecraft_version == game_version)
                    co_return entry.recommended ? *entry.recommended : entry.latest;
            co_return std::string();
        }
        case LoaderType::NeoForge: {
            const auto repository = co_await vlr::await_repository(vlr::Lists::Loaders);
            const auto builds = vlr::filter_neoforge_versions(repository->neoforge_versions, game_version);
            if (builds.empty()) co_return std::nullopt;
            co_return builds.front();
        }
        case LoaderType::Fabric: co_return first_loader(co_await vlr::VersionsRepository::get_fabric_versions(game_version));
        case LoaderType::Quilt: co_return first_loader(co_await vlr::VersionsRepository::get_quilt_versions(game_version));
    }
    co_return std::nullopt;
}

}  // namespace

// Folders are ranked by modification time, not by build number, so a lower build wins if its
// folder changed last. For 1.20.1 and Fabric, a folder "1.20.1-fabric-0.15.7" yields "0.15.7". A
// directory that cannot be opened gives none.
std::optional<std::string> installed_loader_version_in(const fs::path& versions_dir, LoaderType loader,
                                                       std::string_view game_version) {
    const std::string prefix = fmt::format("{}{}", game_version, loader_word(loader));
    std::error_code ec;
    fs::directory_iterator it(versions_dir, ec);
    if (ec) return std::nullopt;
    std::optional<std::string> best;
    struct timespec best_time{};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A read error midway ends the walk, and the best folder found so far still counts.
        if (ec) break;
        const fs::path& path = it->path();
        const std::string name = text::lossy_utf8(path.filename().native());
        if (!name.starts_with(prefix)) continue;
        std::error_code file_ec;
        // The JSON must carry the folder's own name; a folder without it is passed over however
        // new it is. The separate error code keeps this check apart from the walk's.
        if (!fs::is_regular_file(path / (path.filename().native() + ".json"), file_ec)) continue;
        struct stat st{};
        struct timespec time{};
        // lstat dates the entry itself, so a symbolic link counts with its own time and not its
        // target's. If the call fails the time stays zero, and such a folder wins only while there
        // is no other candidate.
        if (::lstat(path.c_str(), &st) == 0) time = st.st_mtim;
        // Seconds decide first, then nanoseconds: 100 s and 5 ns beats 100 s and 3 ns. On an exact
        // tie the folder met first stays.
        const bool later = !best || time.tv_sec > best_time.tv_sec ||
                           (time.tv_sec == best_time.tv_sec && time.tv_nsec > best_time.tv_nsec);
        if (!later) continue;
        best = name.substr(prefix.size());
        best_time = time;
    }
    return best;
}

std::optional<std::string> installed_loader_version(LoaderType loader, std::string_view game_version) {
    const fs::path versions = config::common_config::COMMON_CONFIG->lock()->get_minecraft_dir() / "versions";
    return installed_loader_version_in(versions, loader, game_version);
}

boost::asio::awaitable<void> start_fast_minecraft(Installation record, std::optional<bool> with_optifine) {
    // The record is moved into the task below, so the id is copied out first.
    std::string id = record.id;
    {
        std::string state_id = id;
        // Awaited before the task is spawned. The other way round, a task that failed at once
        // could set Idle and then have Downloading written over it.
        co_await change_state(std::move(state_id), GameState::Downloading);
    }
    auto task = runtime::spawn(start_fast_minecraft_task(std::move(record), with_optifine));
    store_join_handle(std::move(id), std::move(task));
}

boost::asio::awaitable<void> start_fast_minecraft_task(Installation record, std::optional<bool> with_optifine) {
    const auto log = logger();
    const std::string id = record.id;
    const std::string version = record.version;
    // Both an absent value and false mean no OptiFine.
    const bool wants_optifine = with_optifine == true;
    log->info("Starting fast Minecraft: version={}, modloader={}, optifine={}", version,
              record.modloader ? fmt::format("Some({})", loader_name(record.modloader->type)) : "None",
              wants_optifine);

    const fs::path game_dir = config::common_config::COMMON_CONFIG->lock()->get_minecraft_dir();
    // The record holds the directory as a string, so a path that is not valid UTF-8 ends the
    // launch here.
    if (!text::is_valid_utf8(game_dir.native())) {
        log->error("Minecraft directory path contains invalid UTF-8");
        co_await set_idle(id);
        co_return;
    }
    record.game_directory = game_dir.string();

    if (record.modloader) {
        const LoaderType type = record.modloader->type;
        const std::string name = loader_name(type);
        std::optional<std::string> build;
        // The failure is carried out of the handler in these variables because C++ does not allow
        // co_await inside a catch block, and the fallback and the return to Idle both need it.
        std::optional<std::string> failure;
        ErrorClass failure_class;
        try {
            build = co_await listed_loader_build(type, version);
        } catch (const std::exception& e) {
            failure = e.what();
            failure_class = classify(e);
        }
        if (failure) {
            // Captures by value, since the lookup reads the directory on a blocking worker and not
            // in this coroutine.
            auto look_up = [type, version] { return installed_loader_version(type, version); };
            auto installed = co_await runtime::spawn_blocking(std::move(look_up));
            if (!installed) {
                log->error("Failed to fetch {} versions: {}", name, *failure);
                co_await set_idle(id);
                emit_game_error(loader_list_failure(name, version, *failure, failure_class));
                co_return;
            }
            log->warn("{} version list unavailable ({}); using the installed {}", name, *failure, *installed);
            build = std::move(installed);
        }
        // May still be none when the list arrived but held no build for this version; the launch
        // goes on with that.
        record.modloader->version = std::move(build);
    }

    if (wants_optifine) {
        // Checked before the OptiFine list is requested, so an impossible pairing fails without
        // waiting for the catalogue.
        if (record.modloader && record.modloader->type != LoaderType::Forge) {
            const std::string name = loader_name(record.modloader->type);
            log->error("OptiFine is not supported with {}, aborting fast launch", name);
            co_await set_idle(id);
            emit_game_error(optifine_loader_failure(name));
            co_return;
        }
        // With Forge, the choice of build also depends on Forge support, so the flag goes both to
        // the picker and to the message for an empty result.
        const bool with_forge = record.modloader.has_value();
        std::vector<vlr::OptifineVersion> candidates;
        std::optional<std::string> failure;
        ErrorClass failure_class;
        try {
            const auto repository = co_await vlr::await_repository(vlr::Lists::Loaders);
            for (const auto& build : repository->optifine_versions)
                if (build.mcversion == version) candidates.push_back(build);
        } catch (const std::exception& e) {
            failure = e.what();
            failure_class = classify(e);
        }
        if (failure) {
            log->error("Failed to fetch OptiFine versions: {}", *failure);
            co_await set_idle(id);
            emit_game_error(optifine_list_failure(version, *failure, failure_class));
            co_return;
        }
        auto picked = vlr::pick_optifine_build(std::move(candidates), with_forge);
        if (!picked) {
            const Error missing = optifine_missing_failure(version, with_forge);
            co_await set_idle(id);
            log->error("{}", missing.what());
            emit_game_error(missing);
            co_return;
        }
        log->info("OptiFine resolved: {}_{} (forge: {})", picked->type, picked->patch,
                  picked->forge ? fmt::format("Some({})", *picked->forge) : "None");
        record.optifine = std::move(picked);
    }

    auto selected = co_await refreshed_current_account();
    if (!selected.account) {
        log->error("Cannot start fast Minecraft: {}", selected.error);
        co_await set_idle(id);
        emit_game_error(account_failure(selected));
        co_return;
    }
    if (const auto username = expired_sign_in(*selected.account)) {
        log->error("Cannot start fast Minecraft: {} needs re-authentication", *username);
        co_await set_idle(id);
        emit_game_error(session_expired_failure(*username));
        co_return;
    }

    log->info("Starting fast Minecraft resolved: id={}, version={}, modloader={}", id, version,
              record.modloader ? fmt::format("Some({})", installation::model::log_form(*record.modloader)) : "None");
    // A copy, so the configuration is not locked while the game runs and later changes to it do
    // not reach this launch.
    const auto settings = *config::common_config::COMMON_CONFIG->lock();
    // The run is opened only after the checks above, so a refused launch leaves none behind, and
    // the guard ends it on every way out. A negative limit becomes 0 here, which begin_run then
    // raises to 100. The name is read before record is moved into run_launch.
    const OutputRunGuard output_run(output::begin_run(
        id, record.name.empty() ? version : record.name,
        static_cast<std::size_t>(std::max(0, settings.console_settings.rows_limit))));

    const LaunchOutcome outcome = co_await run_launch(std::move(record), std::move(*selected.account), std::nullopt, settings);
    const std::exception_ptr failure = outcome.failure;
    const bool closes_launcher = outcome.closes_launcher;
    if (!failure) {
        log->info("Minecraft started successfully.");
        // The game has ended: the page, which follows a loaded game past its
        // Idle, learns it here as it does from an installation's launch.
        co_await set_idle(id);
        if (closes_launcher) close_launcher();
        co_return;
    }
    // A stop is not an error to show: the exception goes on to whoever joins the task, and
    // stop_minecraft sets Idle itself. Checking stopped() as well covers a step that turned the
    // cancellation into some other failure.
    if (runtime::is_cancellation(failure) || co_await stopped()) std::rethrow_exception(failure);
    log->error("Game launch failed: {}", launch_error_debug(failure));
    co_await set_idle(id);
    emit_game_error(failure);
}

}  // namespace wrenfold::game
