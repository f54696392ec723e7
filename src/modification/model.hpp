/*
 * Plain value types that own all their data and nest into one tree: a page holds modifications,
 * and each of these holds its categories, files and dependencies. Every type describes itself to
 * the JSON codec through a name and a tuple that pairs member pointers with keys. The keys are
 * written out as text, so renaming a member leaves the output as it was, while changing a key
 * changes what the reader of the JSON sees.
 */
#pragma once

// The catalogue records both providers hand to the user interface: hits,
// their files and categories, and page information. Only ever written;
// optional values are written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "installation/model.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::modification::model {

struct Category {
    std::string name;
    std::string icon;
    // A category built without a type counts its icon as a URL.
    installation::model::ImageType icon_type = installation::model::ImageType::Url;

    static constexpr std::string_view json_name = "Category";
    // A new member needs its own entry here as well, since the tuple is all that names the members
    // to the codec. Member function bodies are compiled with the class complete, which lets
    // &C::name be used inside it.
    static constexpr auto json_fields() {
        using C = Category;
        return std::make_tuple(json::field<&C::name>("name"), json::field<&C::icon>("icon"),
                               json::field<&C::icon_type>("icon_type"));
    }
};

struct File {
    std::string id;
    // An absent address stays distinct from an empty one, unlike in the plain strings beside it.
    std::optional<std::string> download_url;
    std::string file_name;
    // Not optional, so a size left unset is the same 0 as that of an empty file. 64 bits leave
    // room for files of 4 GiB and more.
    std::uint64_t file_size = 0;
    std::vector<std::string> versions;
    std::vector<std::string> loader;

    static constexpr std::string_view json_name = "File";
    static constexpr auto json_fields() {
        using F = File;
        using json::field;
        return std::make_tuple(field<&F::id>("id"), field<&F::download_url>("download_url"),
                               field<&F::file_name>("file_name"), field<&F::file_size>("file_size"),
                               field<&F::versions>("versions"), field<&F::loader>("loader"));
    }
};

struct Modification {
    std::string id;
    std::string name;
    std::string slug;
    std::string project_type;
    std::string description;
    std::string icon_url;
    std::string author;
    std::int64_t downloads = 0;
    std::int64_t follows = 0;
    std::string website_url;
    std::string date;
    std::vector<Category> categories;
    std::vector<std::string> versions;
    std::vector<std::string> loader;
    std::optional<std::string> featured_gallery;
    std::vector<File> files;
    // The type holds itself here, which std::vector allows for an element type still being
    // defined; a std::optional of it would not compile. The nesting has no limit of its own, so
    // whoever fills it must keep mods that depend on each other from going round for ever.
    std::vector<Modification> dependencies;

    static constexpr std::string_view json_name = "Modification";
    static constexpr auto json_fields() {
        using M = Modification;
        using json::field;
        return std::make_tuple(
            field<&M::id>("id"), field<&M::name>("name"), field<&M::slug>("slug"),
            field<&M::project_type>("project_type"), field<&M::description>("description"),
            field<&M::icon_url>("icon_url"), field<&M::author>("author"), field<&M::downloads>("downloads"),
            field<&M::follows>("follows"), field<&M::website_url>("website_url"), field<&M::date>("date"),
            field<&M::categories>("categories"), field<&M::versions>("versions"), field<&M::loader>("loader"),
            field<&M::featured_gallery>("featured_gallery"), field<&M::files>("files"),
            field<&M::dependencies>("dependencies"));
    }
};

struct Pagination {
    // Signed 32-bit, so a larger count from a provider must be brought within 2147483647 before it
    // is stored.
    std::int32_t offset = 0;
    std::int32_t page_size = 0;
    std::int32_t total_count = 0;

    static constexpr std::string_view json_name = "Pagination";
    static constexpr auto json_fields() {
        using P = Pagination;
        return std::make_tuple(json::field<&P::offset>("offset"), json::field<&P::page_size>("page_size"),
                               json::field<&P::total_count>("total_count"));
    }
};

struct ModificationPage {
    std::vector<Modification> mods;
    // Held by value, so a page without hits still carries its page information, all zeros until
    // filled in.
    Pagination pagination;

    static constexpr std::string_view json_name = "ModificationPage";
    static constexpr auto json_fields() {
        using P = ModificationPage;
        return std::make_tuple(json::field<&P::mods>("mods"), json::field<&P::pagination>("pagination"));
    }
};

}  // namespace wrenfold::modification::model
