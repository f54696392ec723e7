#pragma once

// The answers of the CurseForge API as the launcher reads them: searches,
// file listings and single files, with their projects, files and
// dependencies. Only objects are accepted; unknown keys are skipped; a bad
// entry fails the whole answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/codec.hpp"

namespace wrenfold::modification::curseforge::models {

struct CurseForgePagination {
    std::int32_t index = 0;
    std::int32_t page_size = 0;
    std::int32_t result_count = 0;
    std::int32_t total_count = 0;

    static constexpr std::string_view json_name = "CurseForgePagination";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using P = CurseForgePagination;
        using json::field;
        return std::make_tuple(field<&P::index>("index").required(), field<&P::page_size>("pageSize").required(),
                               field<&P::result_count>("resultCount").required(),
                               field<&P::total_count>("totalCount").required());
    }
};

struct CurseForgeLogo {
    std::optional<std::string> url;
    std::optional<std::string> thumbnail_url;

    static constexpr std::string_view json_name = "CurseForgeLogo";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&CurseForgeLogo::url>("url"),
                               json::field<&CurseForgeLogo::thumbnail_url>("thumbnailUrl"));
    }
};

struct CurseForgeScreenshot {
    std::optional<std::string> url;
    std::optional<std::string> thumbnail_url;

    static constexpr std::string_view json_name = "CurseForgeScreenshot";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&CurseForgeScreenshot::url>("url"),
                               json::field<&CurseForgeScreenshot::thumbnail_url>("thumbnailUrl"));
    }
};

struct CurseForgeAuthor {
    std::string name;
    std::int64_t id = 0;

    static constexpr std::string_view json_name = "CurseForgeAuthor";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&CurseForgeAuthor::name>("name").required(),
                               json::field<&CurseForgeAuthor::id>("id").required());
    }
};

struct CurseForgeLinks {
    std::optional<std::string> website_url;

    static constexpr std::string_view json_name = "CurseForgeLinks";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&CurseForgeLinks::website_url>("websiteUrl"));
    }
};

struct CurseForgeModCategory {
    std::int64_t id = 0;
    std::string name;
    std::string slug;
    std::int64_t class_id = 0;
    std::int64_t parent_category_id = 0;

    static constexpr std::string_view json_name = "CurseForgeModCategory";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using C = CurseForgeModCategory;
        using json::field;
        return std::make_tuple(field<&C::id>("id").required(), field<&C::name>("name").required(),
                               field<&C::slug>("slug").required(), field<&C::class_id>("classId"),
                               field<&C::parent_category_id>("parentCategoryId"));
    }
};

struct CurseForgeMod {
    std::int64_t id = 0;
    std::string name;
    std::string slug;
    std::string summary;
    std::int64_t download_count = 0;
    std::int64_t thumbs_up_count = 0;
    std::optional<CurseForgeLogo> logo;
    std::vector<CurseForgeAuthor> authors;
    CurseForgeLinks links;
    std::vector<CurseForgeModCategory> categories;
    std::string date_modified;
    // Absent reads as empty; null does not read.
    std::vector<CurseForgeScreenshot> screenshots;

    static constexpr std::string_view json_name = "CurseForgeMod";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using M = CurseForgeMod;
        using json::field;
        return std::make_tuple(
            field<&M::id>("id").required(), field<&M::name>("name").required(), field<&M::slug>("slug").required(),
            field<&M::summary>("summary").required(), field<&M::download_count>("downloadCount").required(),
            field<&M::thumbs_up_count>("thumbsUpCount").required(), field<&M::logo>("logo"),
            field<&M::authors>("authors").required(), field<&M::links>("links").required(),
            field<&M::categories>("categories").required(), field<&M::date_modified>("dateModified").required(),
            field<&M::screenshots>("screenshots"));
    }
};

struct CurseForgeFileDependency {
    std::int64_t mod_id = 0;
    // 3: required.
    std::int32_t relation_type = 0;

    static constexpr std::string_view json_name = "CurseForgeFileDependency";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&CurseForgeFileDependency::mod_id>("modId").required(),
                               json::field<&CurseForgeFileDependency::relation_type>("relationType").required());
    }
};

struct CurseForgeFile {
    std::int64_t id = 0;
    std::optional<std::string> display_name;
    std::string file_name;
    // Absent when the author does not allow downloads from outside the site.
    std::optional<std::string> download_url;
    std::uint64_t file_length = 0;
    // 1 release, 2 beta, anything else alpha.
    std::int32_t release_type = 0;
    std::vector<std::string> game_versions;
    std::vector<CurseForgeFileDependency> dependencies;

    static constexpr std::string_view json_name = "CurseForgeFile";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using F = CurseForgeFile;
        using json::field;
        return std::make_tuple(field<&F::id>("id").required(), field<&F::display_name>("displayName"),
                               field<&F::file_name>("fileName").required(), field<&F::download_url>("downloadUrl"),
                               field<&F::file_length>("fileLength").required(),
                               field<&F::release_type>("releaseType").required(),
                               field<&F::game_versions>("gameVersions").required(),
                               field<&F::dependencies>("dependencies").required());
    }
};

// GET "/mods/search".
struct CurseForgeSearchResponse {
    std::vector<CurseForgeMod> data;
    CurseForgePagination pagination;

    static constexpr std::string_view json_name = "CurseForgeSearchResponse";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&CurseForgeSearchResponse::data>("data").required(),
                               json::field<&CurseForgeSearchResponse::pagination>("pagination").required());
    }
};

// GET "/mods/{project}/files".
struct CurseForgeFilesResponse {
    std::vector<CurseForgeFile> data;
    CurseForgePagination pagination;

    static constexpr std::string_view json_name = "CurseForgeFilesResponse";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&CurseForgeFilesResponse::data>("data").required(),
                               json::field<&CurseForgeFilesResponse::pagination>("pagination").required());
    }
};

// GET "/mods/{project}/files/{file}".
struct CurseForgeFileResponse {
    CurseForgeFile data;

    static constexpr std::string_view json_name = "CurseForgeFileResponse";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&CurseForgeFileResponse::data>("data").required());
    }
};

}  // namespace wrenfold::modification::curseforge::models
