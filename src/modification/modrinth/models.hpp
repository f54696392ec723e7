/*
 * Plain data types for the JSON codec, which learns each one's layout from json_fields(), a tuple
 * that ties members to their keys. ModrinthProjects holds a page of ModrinthMod hits;
 * ModrinthProjectVersion holds its files, each with its hashes, and its dependencies. In every
 * type here the members marked required() are exactly those that are not std::optional, so a
 * default such as 0 or false never has to stand for a key that was left out. Keep the two in step
 * when a field changes.
 */
#pragma once

// The answers of the Modrinth API as the launcher reads them: search hits,
// project versions with their files and dependencies, and loader tags. Only
// objects are accepted; unknown keys are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/codec.hpp"

namespace wrenfold::modification::modrinth::models {

// One search hit. A new member also needs its entry in json_fields(), or it keeps its default
// whatever the answer says.
struct ModrinthMod {
    std::string project_id;
    std::string project_type;
    std::string slug;
    std::string author;
    std::string title;
    std::string description;
    std::vector<std::string> categories;
    std::vector<std::string> display_categories;
    std::vector<std::string> versions;
    // 64 bits wide, so a total above 2147483647, the most `follows` can hold, still fits.
    std::int64_t downloads = 0;
    std::int32_t follows = 0;
    std::string icon_url;
    // Both dates stay the text that was sent; nothing here parses or checks them.
    std::string date_created;
    std::string date_modified;
    std::string latest_version;
    std::string license;
    std::string client_side;
    std::string server_side;
    std::vector<std::string> gallery;
    std::optional<std::string> featured_gallery;
    // Optional so that a hit without a colour stays distinct from one whose colour is 0.
    std::optional<std::int32_t> color;

    static constexpr std::string_view json_name = "ModrinthMod";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using M = ModrinthMod;
        using json::field;
        // The quoted keys are the API's names and do not depend on the members' names: renaming a
        // member must leave its key as it is.
        return std::make_tuple(
            field<&M::project_id>("project_id").required(), field<&M::project_type>("project_type").required(),
            field<&M::slug>("slug").required(), field<&M::author>("author").required(),
            field<&M::title>("title").required(), field<&M::description>("description").required(),
            field<&M::categories>("categories").required(),
            field<&M::display_categories>("display_categories").required(),
            field<&M::versions>("versions").required(), field<&M::downloads>("downloads").required(),
            field<&M::follows>("follows").required(), field<&M::icon_url>("icon_url").required(),
            field<&M::date_created>("date_created").required(),
            field<&M::date_modified>("date_modified").required(),
            field<&M::latest_version>("latest_version").required(), field<&M::license>("license").required(),
            field<&M::client_side>("client_side").required(), field<&M::server_side>("server_side").required(),
            field<&M::gallery>("gallery").required(), field<&M::featured_gallery>("featured_gallery"),
            field<&M::color>("color"));
    }
};

// Both digests are marked required, so a file has to bring the two of them. In hexadecimal a SHA-1
// takes 40 digits and a SHA-512 takes 128; the length is not checked here.
struct ModrinthModVersionFileHashes {
    std::string sha1;
    std::string sha512;

    static constexpr std::string_view json_name = "ModrinthModVersionFileHashes";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using H = ModrinthModVersionFileHashes;
        return std::make_tuple(json::field<&H::sha1>("sha1").required(),
                               json::field<&H::sha512>("sha512").required());
    }
};

struct ModrinthModVersionFile {
    ModrinthModVersionFileHashes hashes;
    std::string url;
    std::string filename;
    // Nothing here ensures that exactly one file of a version has this set, so code that picks a
    // file must also cope with none or several.
    bool primary = false;
    // In bytes; 64 bits leave room for files over 4 GiB.
    std::uint64_t size = 0;
    std::optional<std::string> file_type;

    static constexpr std::string_view json_name = "ModrinthModVersionFile";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using F = ModrinthModVersionFile;
        using json::field;
        return std::make_tuple(field<&F::hashes>("hashes").required(), field<&F::url>("url").required(),
                               field<&F::filename>("filename").required(), field<&F::primary>("primary").required(),
                               field<&F::size>("size").required(), field<&F::file_type>("file_type"));
    }
};

// One page of a search. `offset` counts the hits skipped before this page and `total_hits` counts
// all matches, not just those in `hits`. With offset 20, limit 10 and 35 matches, the next page
// starts at 30 and holds the last 5.
struct ModrinthProjects {
    std::vector<ModrinthMod> hits;
    std::int32_t offset = 0;
    std::int32_t limit = 0;
    std::int32_t total_hits = 0;

    static constexpr std::string_view json_name = "ModrinthProjects";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using P = ModrinthProjects;
        using json::field;
        return std::make_tuple(field<&P::hits>("hits").required(), field<&P::offset>("offset").required(),
                               field<&P::limit>("limit").required(), field<&P::total_hits>("total_hits").required());
    }
};

// No field is required, so even an object with none of these keys fits. A dependency may name an
// exact version, just a project or just a file; test each member before using it.
struct ModrinthDependencies {
    std::optional<std::string> version_id;
    std::optional<std::string> project_id;
    std::optional<std::string> file_name;
    // Text rather than an enum, so a kind the launcher does not know still loads and is left to
    // the reader to handle.
    std::optional<std::string> dependency_type;

    static constexpr std::string_view json_name = "ModrinthDependencies";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using D = ModrinthDependencies;
        using json::field;
        return std::make_tuple(field<&D::version_id>("version_id"), field<&D::project_id>("project_id"),
                               field<&D::file_name>("file_name"), field<&D::dependency_type>("dependency_type"));
    }
};

struct ModrinthProjectVersion {
    // Optional although `project_id` is required: check it before using it as a key or in a
    // request.
    std::optional<std::string> id;
    std::string project_id;
    std::string author_id;
    bool featured = false;
    std::string name;
    std::string version_number;
    std::string changelog;
    std::optional<std::string> changelog_url;
    std::string date_published;
    std::int64_t downloads = 0;
    // Also kept as plain text, like `status`, so a value not known here does not stop the version
    // from loading.
    std::string version_type;
    std::string status;
    std::optional<std::string> requested_status;
    // required() concerns the key, not the number of elements: check for an empty list before
    // taking the first file.
    std::vector<ModrinthModVersionFile> files;
    std::vector<ModrinthDependencies> dependencies;
    // Two independent lists, not pairs: the first loader has no special tie to the first game
    // version, and the lengths may differ.
    std::vector<std::string> game_versions;
    std::vector<std::string> loaders;

    static constexpr std::string_view json_name = "ModrinthProjectVersion";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using V = ModrinthProjectVersion;
        using json::field;
        return std::make_tuple(
            field<&V::id>("id"), field<&V::project_id>("project_id").required(),
            field<&V::author_id>("author_id").required(), field<&V::featured>("featured").required(),
            field<&V::name>("name").required(), field<&V::version_number>("version_number").required(),
            field<&V::changelog>("changelog").required(), field<&V::changelog_url>("changelog_url"),
            field<&V::date_published>("date_published").required(), field<&V::downloads>("downloads").required(),
            field<&V::version_type>("version_type").required(), field<&V::status>("status").required(),
            field<&V::requested_status>("requested_status"), field<&V::files>("files").required(),
            field<&V::dependencies>("dependencies").required(),
            field<&V::game_versions>("game_versions").required(), field<&V::loaders>("loaders").required());
    }
};

struct ModrinthLoader {
    std::string icon;
    std::string name;
    // A loader can serve several project types, so look for the wanted type in the list instead of
    // comparing with its first element.
    std::vector<std::string> supported_project_types;

    static constexpr std::string_view json_name = "ModrinthLoader";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using L = ModrinthLoader;
        using json::field;
        return std::make_tuple(field<&L::icon>("icon").required(), field<&L::name>("name").required(),
                               field<&L::supported_project_types>("supported_project_types").required());
    }
};

}  // namespace wrenfold::modification::modrinth::models
