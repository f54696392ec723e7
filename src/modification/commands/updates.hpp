#pragma once

// Which mods, resource packs and shader packs of an installation have a
// different newest version on their catalogue. Only files whose origin
// (source, project id, installed version id) is recorded are looked up; the
// answer names the files whose lookup failed and those that could not be
// looked up, so that nobody reads "up to date" for a file nobody checked. The
// progress goes out as "mod-download:progress" under "updates:{kind}:{id}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/json/codec.hpp"

namespace wrenfold::modification::commands::updates {

template <class T>
using awaitable = boost::asio::awaitable<T>;

struct ModUpdateInfo {
    std::string mod_id;  // the listing row's id, for every content kind
    std::string project_id;
    std::string source;
    std::string new_version;     // Modrinth: version number; CurseForge: file name
    std::string new_version_id;  // Modrinth: version id; CurseForge: file id

    static constexpr std::string_view json_name = "ModUpdateInfo";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using U = ModUpdateInfo;
        using json::field;
        return std::make_tuple(field<&U::mod_id>("mod_id"), field<&U::project_id>("project_id"),
                               field<&U::source>("source"), field<&U::new_version>("new_version"),
                               field<&U::new_version_id>("new_version_id"));
    }
    friend bool operator==(const ModUpdateInfo&, const ModUpdateInfo&) = default;
};

// A file whose lookup failed: the row's id and the failure's display text.
struct UpdateCheckFailure {
    std::string mod_id;
    std::string error;

    static constexpr std::string_view json_name = "UpdateCheckFailure";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using F = UpdateCheckFailure;
        using json::field;
        return std::make_tuple(field<&F::mod_id>("mod_id"), field<&F::error>("error"));
    }
    friend bool operator==(const UpdateCheckFailure&, const UpdateCheckFailure&) = default;
};

// The answer of a check: the updates and failures in the order the lookups
// finished; the rows that were not looked up (no full origin, or a source
// without a catalogue) in row order.
struct UpdateCheckResult {
    std::vector<ModUpdateInfo> updates;
    std::vector<UpdateCheckFailure> failed;
    std::vector<std::string> unchecked;

    static constexpr std::string_view json_name = "UpdateCheckResult";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using R = UpdateCheckResult;
        using json::field;
        return std::make_tuple(field<&R::updates>("updates"), field<&R::failed>("failed"),
                               field<&R::unchecked>("unchecked"));
    }
};

// One listing row as the check reads it.
struct CheckItem {
    std::string id;
    std::optional<std::string> project_id;
    std::optional<std::string> source;
    std::optional<std::string> version_id;
};

struct UpdateCheckProgress {
    std::string id;    // the progress events' id
    std::string name;  // shown with them
    std::uint64_t total = 0;
};

// Sends "checking_updates" while `completed` is below the total, else "done".
void emit_check_progress(const UpdateCheckProgress& progress, std::uint64_t completed);

// Looks up every item with a full origin, at most 8 at a time. An item of an
// unknown source is counted in the progress but not looked up. Never fails:
// a failed lookup is named in the answer.
awaitable<UpdateCheckResult> check_content_updates_reporting(std::vector<CheckItem> items,
                                                                      UpdateCheckProgress progress,
                                                                      std::string game_version,
                                                                      std::optional<std::string> loader);

// The commands: the installation's game version (and, for mods, its loader)
// against the rows of one content folder. Throw "Not initialized" or
// "Installation not found".
awaitable<UpdateCheckResult> check_mod_updates(std::string id);
awaitable<UpdateCheckResult> check_resourcepack_updates(std::string id);
awaitable<UpdateCheckResult> check_shader_updates(std::string id);

}  // namespace wrenfold::modification::commands::updates
