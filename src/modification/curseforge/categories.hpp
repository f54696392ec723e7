#pragma once

// The game's category list as the CurseForge API answers it: every class and
// category of the catalogue, read once per process.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/codec.hpp"

namespace wrenfold::modification::curseforge::categories {

struct CurseForgeCategory {
    std::int32_t id = 0;
    std::int64_t game_id = 0;
    std::string name;
    std::string slug;
    std::string url;
    std::string icon_url;
    std::string date_modified;
    bool is_class = false;
    std::int64_t class_id = 0;
    std::int64_t parent_category_id = 0;
    std::int64_t display_index = 0;

    static constexpr std::string_view json_name = "CurseForgeCategory";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using C = CurseForgeCategory;
        using json::field;
        return std::make_tuple(
            field<&C::id>("id").required(), field<&C::game_id>("gameId").required(),
            field<&C::name>("name").required(), field<&C::slug>("slug").required(), field<&C::url>("url").required(),
            field<&C::icon_url>("iconUrl").required(), field<&C::date_modified>("dateModified").required(),
            field<&C::is_class>("isClass"), field<&C::class_id>("classId"),
            field<&C::parent_category_id>("parentCategoryId"), field<&C::display_index>("displayIndex").required());
    }
};

// GET "/categories?gameId=432".
struct CfCategoriesResponse {
    std::vector<CurseForgeCategory> data;

    static constexpr std::string_view json_name = "CfCategoriesResponse";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&CfCategoriesResponse::data>("data").required());
    }
};

}  // namespace wrenfold::modification::curseforge::categories
