#pragma once

// A category tag of the Modrinth API, also the element of the category file
// the repository writes.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/codec.hpp"

namespace wrenfold::modification::modrinth::categories {

struct ModrinthCategory {
    std::optional<std::string> icon;
    std::string name;
    std::string project_type;
    std::string header;

    static constexpr std::string_view json_name = "ModrinthCategory";
    static constexpr bool json_object_only = true;
    // Written with the keys in byte order, so the file reads the same whatever
    // order the API used.
    static constexpr auto json_fields() {
        using C = ModrinthCategory;
        return std::make_tuple(json::field<&C::header>("header").required(), json::field<&C::icon>("icon"),
                               json::field<&C::name>("name").required(),
                               json::field<&C::project_type>("project_type").required());
    }
    friend bool operator==(const ModrinthCategory&, const ModrinthCategory&) = default;
};

}  // namespace wrenfold::modification::modrinth::categories
