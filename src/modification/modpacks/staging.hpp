#pragma once

// The staging area of modpack updates: one folder per installation holding a
// downloaded pack archive ("modpack.archive") and its description
// ("staged.json"), so that applying the version just planned needs no second
// download; the start-up sweep of abandoned folders; and the per-installation
// update locks that keep a plan and an apply of one installation apart.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installation/model.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/async_mutex.hpp"

namespace wrenfold::modification::modpacks {

template <class T>
using awaitable = boost::asio::awaitable<T>;

using installation::model::Modloader;

inline constexpr std::string_view kArchiveName = "modpack.archive";
inline constexpr std::string_view kStagedName = "staged.json";

// One pack version: what it is made for and which version of the pack it is.
struct ModpackMeta {
    std::string mc_version;
    std::optional<Modloader> modloader;
    std::string version_id;
    std::optional<std::string> version_number;

    static constexpr std::string_view json_name = "ModpackMeta";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using M = ModpackMeta;
        return std::make_tuple(json::field<&M::mc_version>("mc_version").required(),
                               json::field<&M::modloader>("modloader"),
                               json::field<&M::version_id>("version_id").required(),
                               json::field<&M::version_number>("version_number"));
    }
    friend bool operator==(const ModpackMeta&, const ModpackMeta&) = default;
};

// "staged.json".
struct StagedPack {
    ModpackMeta meta;
    std::string archive;

    static constexpr std::string_view json_name = "StagedPack";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using S = StagedPack;
        return std::make_tuple(json::field<&S::meta>("meta").required(),
                               json::field<&S::archive>("archive").required());
    }
    friend bool operator==(const StagedPack&, const StagedPack&) = default;
};

// launcher dir / "staging".
std::filesystem::path staging_root();
// staging_root() / snapshot::dir_key(id); computes only.
std::filesystem::path staging_dir(std::string_view installation_id);
// staging_dir(id) / "staged.json".
std::filesystem::path staged_manifest(std::string_view installation_id);

// Writes "staged.json" (indented) through an atomic replace, so a crash
// never leaves a torn description. Throws wrenfold::Error.
void write_staged(std::string_view installation_id, const StagedPack& staged);

// The staged archive when "staged.json" describes exactly `version_id` and
// names the archive "modpack.archive" as a regular file; else none. Reads only.
std::optional<std::pair<ModpackMeta, std::filesystem::path>> take_staged(std::string_view installation_id,
                                                                        std::string_view version_id);

// ---- update locks ----------------------------------------------------------------

struct UpdateLocks {
    runtime::AsyncMutex mutex;
    std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>> locks;
};

// Entries are made on first use and kept for the life of the process.
inline UpdateLocks UPDATE_LOCKS;

// The installation's update lock; the same mutex for the same id.
awaitable<std::shared_ptr<runtime::AsyncMutex>> update_lock(std::string installation_id);

// ---- the sweep ----------------------------------------------------------------------

inline constexpr std::chrono::seconds kStagingMaxAge{86400};

// The folders directly in `root` last modified more than a day (in whole
// seconds) before `now`. Entries that cannot be read, plain files and
// folders with a time after `now` are left out.
std::vector<std::filesystem::path> stale_staging_dirs(const std::filesystem::path& root,
                                                      std::chrono::system_clock::time_point now);
// Removes stale_staging_dirs(root, now) one by one; a failed removal is
// logged and the next one tried.
void remove_stale_staging(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

// The folders of pack archives being installed, in temp_root():
// "wrenfold-modpack-" and six characters, each held by an flock(2) on the
// open folder while its installation runs.
inline constexpr std::string_view kTempDirPrefix = "wrenfold-modpack-";
inline constexpr std::chrono::seconds kTempDirMaxAge{3600};

// The system's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_root();

// Removes the folders of `root` with a kTempDirPrefix name that are ours
// (same owner, not a link), unchanged for more than kTempDirMaxAge before
// `now` and held by no installation; a failed removal is logged.
void remove_stale_temp_dirs(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

// The start-up task: remove_stale_staging(staging_root(), now) and
// remove_stale_temp_dirs(temp_root(), now) off the runtime threads.
awaitable<void> sweep_stale_staging();

}  // namespace wrenfold::modification::modpacks
