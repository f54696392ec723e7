#pragma once

// The rows the content listings give the page (a mod, a resource pack or a
// shader pack each read as a ModInfo) and the origins a download records for
// a file: what the shared listing frame and the three content kinds both
// speak, below either of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/codec.hpp"

namespace wrenfold::installation::mods {

// One row of the listing for the page.
struct ModInfo {
    std::string id;
    std::string name;
    std::string version;
    std::optional<std::string> description;
    std::optional<std::string> authors;
    std::string filename;
    std::uint64_t filesize = 0;
    bool enabled = true;
    std::uint64_t modified_at = 0;
    std::optional<std::string> icon_url;
    std::optional<std::string> website_url;
    std::optional<std::string> project_id;
    std::optional<std::string> source;
    std::optional<std::string> version_id;

    static constexpr std::string_view json_name = "ModInfo";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using M = ModInfo;
        return std::make_tuple(
            json::field<&M::id>("id"), json::field<&M::name>("name"), json::field<&M::version>("version"),
            json::field<&M::description>("description"), json::field<&M::authors>("authors"),
            json::field<&M::filename>("filename"), json::field<&M::filesize>("filesize"),
            json::field<&M::enabled>("enabled"), json::field<&M::modified_at>("modified_at"),
            json::field<&M::icon_url>("icon_url"), json::field<&M::website_url>("website_url"),
            json::field<&M::project_id>("project_id"), json::field<&M::source>("source"),
            json::field<&M::version_id>("version_id"));
    }
    friend bool operator==(const ModInfo&, const ModInfo&) = default;
};

// Where a listed file came from, as a download names it.
struct ModOriginRef {
    std::string_view project_id;
    std::string_view source;
    std::optional<std::string_view> version_id = std::nullopt;
    std::optional<std::string_view> icon_url = std::nullopt;
    std::optional<std::string_view> website_url = std::nullopt;
};

struct CachedMod;

struct ModCacheUpdate {
    std::string file_name;
    std::string project_id;
    std::string source;
    std::optional<std::string> version_id = std::nullopt;
    std::optional<std::string> icon_url = std::nullopt;
    std::optional<std::string> website_url = std::nullopt;
    std::optional<std::string> version = std::nullopt;
    std::optional<std::string> authors = std::nullopt;
    // The file's record as it was read when it was placed (read_placed_mod):
    // a file not yet recorded is then not opened again.
    std::shared_ptr<const CachedMod> placed = nullptr;
};

}  // namespace wrenfold::installation::mods
