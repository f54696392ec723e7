#pragma once

// What moving an installation to another version of its pack would change:
// the mods added, updated and removed against the installed pack files, with
// the target archive staged for the apply that usually follows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installation/cached_mod_origin.hpp"
#include "modification/modpacks/formats.hpp"
#include "modification/modpacks/lock.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::modification::modpacks {

struct ModpackModChange {
    std::string name;
    std::string filename;
    std::optional<std::string> from_version;
    std::optional<std::string> to_version;
    std::optional<std::string> from_label;
    // The target's version number where the source names one (`to_version`
    // is its id).
    std::optional<std::string> to_label = std::nullopt;

    static constexpr std::string_view json_name = "ModpackModChange";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using C = ModpackModChange;
        using json::field;
        return std::make_tuple(field<&C::name>("name"), field<&C::filename>("filename"),
                               field<&C::from_version>("from_version"), field<&C::to_version>("to_version"),
                               field<&C::from_label>("from_label"), field<&C::to_label>("to_label"));
    }
    friend bool operator==(const ModpackModChange&, const ModpackModChange&) = default;
};

struct ModpackUpdatePlan {
    std::string installation_id;
    std::string modpack_name;
    std::string source;
    std::string current_version_id;
    std::optional<std::string> current_version_number;
    std::string target_version_id;
    std::optional<std::string> target_version_number;
    std::string current_mc_version;
    std::string target_mc_version;
    std::optional<std::string> current_loader;
    std::optional<std::string> target_loader;
    std::uint64_t current_mod_count = 0;
    std::uint64_t target_mod_count = 0;
    std::vector<ModpackModChange> added;
    std::vector<ModpackModChange> updated;
    std::vector<ModpackModChange> removed;
    std::uint64_t saves_size_bytes = 0;
    bool inferred_current_state = false;

    static constexpr std::string_view json_name = "ModpackUpdatePlan";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using P = ModpackUpdatePlan;
        using json::field;
        return std::make_tuple(
            field<&P::installation_id>("installation_id"), field<&P::modpack_name>("modpack_name"),
            field<&P::source>("source"), field<&P::current_version_id>("current_version_id"),
            field<&P::current_version_number>("current_version_number"),
            field<&P::target_version_id>("target_version_id"),
            field<&P::target_version_number>("target_version_number"),
            field<&P::current_mc_version>("current_mc_version"), field<&P::target_mc_version>("target_mc_version"),
            field<&P::current_loader>("current_loader"), field<&P::target_loader>("target_loader"),
            field<&P::current_mod_count>("current_mod_count"), field<&P::target_mod_count>("target_mod_count"),
            field<&P::added>("added"), field<&P::updated>("updated"), field<&P::removed>("removed"),
            field<&P::saves_size_bytes>("saves_size_bytes"),
            field<&P::inferred_current_state>("inferred_current_state"));
    }
};

using installation::mods::CachedModOrigin;
using ModCache = std::map<std::string, CachedModOrigin>;

struct PackDiff {
    std::vector<ModpackModChange> added;
    std::vector<ModpackModChange> updated;
    std::vector<ModpackModChange> removed;
};

// The text after the last "/" or "\"; the whole path without either.
std::string_view file_name_of(std::string_view path);
// "id:PROJECT" for a non-empty project id, else "file:NAME".
std::string change_key(const std::optional<std::string>& project_id, std::string_view file_name);

// The trimmed name and version the mods cache gives the file of `path`;
// blank values, and a version of "?", are none.
std::pair<std::optional<std::string>, std::optional<std::string>> installed_label(const ModCache& cache,
                                                                                  std::string_view path);

// The mod changes between the installed files and the target's mod entries.
PackDiff diff_pack(const std::vector<LockedFile>& current, const PackEntries& target,
                   const ModCache& cache);

// Gives the added and updated mods of a Modrinth pack their target's version
// number, asked of Modrinth in one go; the plan stays as it was when Modrinth
// cannot say. Never fails.
boost::asio::awaitable<void> label_targets(PackDiff& diff);

// Downloads and stages the target version (none: the installed one) and
// compares it with the installation. Throws wrenfold::Error.
boost::asio::awaitable<ModpackUpdatePlan> plan_modpack_update(std::string installation_id,
                                                              std::optional<std::string> version_id);

}  // namespace wrenfold::modification::modpacks
