#pragma once

// What the modpack planner reads of each entry of a mods folder's metadata
// cache (".mod_cache.json", see mods.hpp): the file's name and version and,
// for downloads, its project and provider version. Other keys of the entry
// are skipped.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/codec.hpp"

namespace wrenfold::installation::mods {

struct CachedModOrigin {
    std::string name;
    std::optional<std::string> project_id;
    std::optional<std::string> version_id;
    std::string version;

    static constexpr std::string_view json_name = "CachedModOrigin";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using C = CachedModOrigin;
        return std::make_tuple(json::field<&C::name>("name"), json::field<&C::project_id>("project_id"),
                               json::field<&C::version_id>("version_id"), json::field<&C::version>("version"));
    }
    friend bool operator==(const CachedModOrigin&, const CachedModOrigin&) = default;
};

}  // namespace wrenfold::installation::mods
