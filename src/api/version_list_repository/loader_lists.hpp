#pragma once

// The rules that turn loader lists into the builds offered for one game
// version: the live Fabric and Quilt loader lists, the version ordering of
// loader builds, the NeoForge builds of a game version and the OptiFine build
// to install.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/version_list_repository/lists.hpp"

namespace wrenfold::api::version_list_repository {

// A loader or intermediary artifact of the Fabric and Quilt meta services.
struct LoaderStruct {
    std::string maven;
    std::string version;
    std::optional<bool> stable;

    static constexpr std::string_view json_name = "LoaderStruct";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{field<&LoaderStruct::maven>("maven").required(),
                          field<&LoaderStruct::version>("version").required(),
                          field<&LoaderStruct::stable>("stable")};
    }
    bool operator==(const LoaderStruct&) const = default;
};
using IntermediaryStruct = LoaderStruct;

struct LoaderMetaItem {
    LoaderStruct loader;
    std::optional<IntermediaryStruct> intermediary;

    static constexpr std::string_view json_name = "LoaderMetaItem";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{field<&LoaderMetaItem::loader>("loader").required(),
                          field<&LoaderMetaItem::intermediary>("intermediary")};
    }
    bool operator==(const LoaderMetaItem&) const = default;
};

// Ordering of loader version texts: numeric parts, then release over
// pre-release, then the pre-release number. Ascending; lists offered to the
// user sort by the reverse (newest first).
struct LoaderVersionKey {
    std::vector<std::uint32_t> parts;
    bool release = true;
    std::uint32_t pre_release = 0;

    auto operator<=>(const LoaderVersionKey&) const = default;
};

LoaderVersionKey loader_version_sort_key(std::string_view version);

// The NeoForge version prefix of a game version: 1.20.4 gives "20.4.", 1.21
// gives "21.0.", 26.1 gives "26.1."; none for snapshots, pre-releases and
// other ids with non-digit parts.
std::optional<std::string> neoforge_prefix_for_mc(std::string_view game_version);

// The NeoForge versions of a game version, newest first.
std::vector<std::string> filter_neoforge_versions(const std::vector<std::string>& neoforge_versions,
                                                  std::string_view game_version);

// The OptiFine build to install out of one game version's builds (catalogue
// order): the last non-preview build, else the last build; with `with_forge`
// only builds that name a Forge build count.
std::optional<OptifineVersion> pick_optifine_build(std::vector<OptifineVersion> builds, bool with_forge);

// `s` as one URL path segment: unreserved characters as they are, every other
// byte as %XX.
std::string encode_path_segment(std::string_view s);

// The live loader lists of a game version (never cached). Fabric keeps the
// service's order; Quilt is sorted newest first. Throw util::http::ApiError;
// an id of dots alone ("." or "..") is refused first with a wrenfold::Error.
boost::asio::awaitable<std::vector<LoaderMetaItem>> fetch_fabric_versions(std::string game_version);
boost::asio::awaitable<std::vector<LoaderMetaItem>> fetch_quilt_versions(std::string game_version);

}  // namespace wrenfold::api::version_list_repository
