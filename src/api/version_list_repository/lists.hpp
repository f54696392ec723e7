#pragma once

// The records of the five version lists (game versions, Forge, Fabric,
// OptiFine, NeoForge), their JSON forms, and the two builders that turn
// upstream documents into list entries.
//
// Reading is strict: keys match exactly, unknown keys are skipped, a missing
// required key, a repeated key or a value of the wrong type rejects the whole
// document, and every record must be a JSON object. Writing is compact, keys
// in declaration order, absent optionals as null.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/codec.hpp"

namespace wrenfold::api::version_list_repository {

using json::field;

// ---- strict forms ------------------------------------------------------------

// The codec of the lists: records only as JSON objects (never the array form
// that other records of the launcher accept), and the same for records inside
// lists. Used for every field that holds a record or a list of records.
template <class T>
struct StrictCodec {
    static T read(const json::Value& v) { return json::Codec<T>::read(v); }
    static void write(json::Writer& w, const T& value) { json::Codec<T>::write(w, value); }
};

template <json::Record T>
struct StrictCodec<T> {
    static T read(const json::Value& v) {
        if (!v.is_object()) json::detail::invalid_type(v, fmt::format("struct {}", T::json_name));
        return json::Codec<T>::read(v);
    }
    static void write(json::Writer& w, const T& value) { json::Codec<T>::write(w, value); }
};

template <class T>
struct StrictCodec<std::vector<T>> {
    static std::vector<T> read(const json::Value& v) {
        if (!v.is_array()) json::detail::invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.items().size());
        for (std::size_t i = 0; i < v.items().size(); ++i) {
            try {
                out.push_back(StrictCodec<T>::read(v.items()[i]));
            } catch (const json::Error& e) {
                e.rethrow_within_index(i);
            }
        }
        return out;
    }
    static void write(json::Writer& w, const std::vector<T>& items) {
        json::Codec<std::vector<T>>::write(w, items);
    }
};

template <class T>
struct StrictCodec<std::optional<T>> {
    static std::optional<T> read(const json::Value& v) {
        if (v.is_null()) return std::nullopt;
        return StrictCodec<T>::read(v);
    }
    static void write(json::Writer& w, const std::optional<T>& o) {
        json::Codec<std::optional<T>>::write(w, o);
    }
};

// A whole document read with StrictCodec: `json::from_text<Strict<T>>(text).value`,
// or `ApiRequest::json<Strict<T>>()`.
template <class T>
struct Strict {
    T value;
};

// Reads a document of type T with the strict rules; throws json::Error.
template <class T>
T read_strict(std::string_view text) {
    return StrictCodec<T>::read(json::parse(text));
}

// ---- game versions -----------------------------------------------------------

enum class Type { Release, Snapshot, OldBeta, OldAlpha, Unknown };

// Any text other than the four known kinds reads as Unknown, never as an error.
constexpr auto json_enum(Type*) {
    return json::enum_with_fallback<Type>(Type::Unknown, {{Type::Release, "release"},
                                                          {Type::Snapshot, "snapshot"},
                                                          {Type::OldBeta, "old_beta"},
                                                          {Type::OldAlpha, "old_alpha"},
                                                          {Type::Unknown, "unknown"}});
}

// The kind's plain name: "Release", "Snapshot", "OldBeta", "OldAlpha", "Unknown".
std::string_view type_name(Type t);

struct Latest {
    std::string release;
    std::string snapshot;

    static constexpr std::string_view json_name = "Latest";
    static constexpr auto json_fields() {
        return std::tuple{field<&Latest::release>("release").required(),
                          field<&Latest::snapshot>("snapshot").required()};
    }
    bool operator==(const Latest&) const = default;
};

struct Version {
    std::string id;
    Type type = Type::Unknown;
    std::string url;
    std::optional<std::string> time;
    std::optional<std::string> sha1;
    std::string release_time;

    static constexpr std::string_view json_name = "Version";
    static constexpr auto json_fields() {
        return std::tuple{
            field<&Version::id>("id").required(),   field<&Version::type>("type").required(),
            field<&Version::url>("url").required(), field<&Version::time>("time"),
            field<&Version::sha1>("sha1"),          field<&Version::release_time>("releaseTime").required()};
    }
    bool operator==(const Version&) const = default;
};

struct MinecraftVersionList {
    Latest latest;
    std::vector<Version> versions;

    static constexpr std::string_view json_name = "MinecraftVersionList";
    static constexpr auto json_fields() {
        return std::tuple{
            field<&MinecraftVersionList::latest>("latest").required().with<StrictCodec<Latest>>(),
            field<&MinecraftVersionList::versions>("versions")
                .required()
                .with<StrictCodec<std::vector<Version>>>()};
    }
    bool operator==(const MinecraftVersionList&) const = default;
};

// ---- Forge -------------------------------------------------------------------

// The promotions document (read only).
struct ForgeLatestVersionsInfo {
    std::string homepage;
    std::unordered_map<std::string, std::string> promos;  // a repeated key keeps its last value

    static constexpr std::string_view json_name = "ForgeLatestVersionsInfo";
    static constexpr auto json_fields() {
        return std::tuple{field<&ForgeLatestVersionsInfo::homepage>("homepage").required(),
                          field<&ForgeLatestVersionsInfo::promos>("promos").required()};
    }
};

// The Forge maven metadata (read only): game version to its Forge maven
// version names, in document order; a repeated game version keeps its first
// place and its last list.
struct ForgeMavenMetadata {
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;

    static ForgeMavenMetadata read(const json::Value& v);
};

struct ForgeVersion {
    std::string minecraft_version;
    std::optional<std::string> recommended;
    std::string latest;
    std::vector<std::string> all_versions;

    static constexpr std::string_view json_name = "ForgeVersion";
    static constexpr auto json_fields() {
        return std::tuple{field<&ForgeVersion::minecraft_version>("minecraft_version").required(),
                          field<&ForgeVersion::recommended>("recommended"),
                          field<&ForgeVersion::latest>("latest").required(),
                          field<&ForgeVersion::all_versions>("all_versions").required()};
    }
    bool operator==(const ForgeVersion&) const = default;
};

// One ForgeVersion per game version of the metadata, in its order, with the
// recommended and latest builds from the promotions.
std::vector<ForgeVersion> build_forge_versions(const ForgeMavenMetadata& metadata,
                                               const ForgeLatestVersionsInfo& promotions);

// The Forge build of a maven name: "1.20.1-47.2.0" gives "47.2.0",
// "1.7.10-10.13.4.1614-1.7.10" gives "10.13.4.1614"; a name without "-" stays whole.
std::string forge_build_of(std::string_view maven_name);

// ---- Fabric and OptiFine -------------------------------------------------------

struct FabricVersion {
    std::string version;
    bool stable = false;

    static constexpr std::string_view json_name = "FabricVersion";
    static constexpr auto json_fields() {
        return std::tuple{field<&FabricVersion::version>("version").required(),
                          field<&FabricVersion::stable>("stable").required()};
    }
    bool operator==(const FabricVersion&) const = default;
};

struct OptifineVersion {
    std::string mcversion;
    std::string type;
    std::string patch;
    std::string filename;
    std::optional<std::string> forge;

    static constexpr std::string_view json_name = "OptifineVersion";
    static constexpr auto json_fields() {
        return std::tuple{field<&OptifineVersion::mcversion>("mcversion").required(),
                          field<&OptifineVersion::type>("type").required(),
                          field<&OptifineVersion::patch>("patch").required(),
                          field<&OptifineVersion::filename>("filename").required(),
                          field<&OptifineVersion::forge>("forge")};
    }
    bool operator==(const OptifineVersion&) const = default;
};

// True when an OptiFine build names a Forge build to run with: present, not
// blank, and not containing "N/A".
bool names_forge_build(const OptifineVersion& build);

// ---- NeoForge ------------------------------------------------------------------

// The texts of every "<version>…</version>" element of the maven metadata, in
// document order, trimmed; blank entries are skipped. A plain text search on
// the exact tags: entities are not decoded; never fails.
std::vector<std::string> parse_neoforge_metadata(std::string_view xml);

// ---- text ----------------------------------------------------------------------

// `s` without Unicode white space at either end (UTF-8).
std::string_view trim_unicode_whitespace(std::string_view s);

}  // namespace wrenfold::api::version_list_repository

namespace wrenfold::json {

template <>
struct Codec<api::version_list_repository::ForgeMavenMetadata> {
    static api::version_list_repository::ForgeMavenMetadata read(const Value& v) {
        return api::version_list_repository::ForgeMavenMetadata::read(v);
    }
};

template <class T>
struct Codec<api::version_list_repository::Strict<T>> {
    static api::version_list_repository::Strict<T> read(const Value& v) {
        return {api::version_list_repository::StrictCodec<T>::read(v)};
    }
    static void write(Writer& w, const api::version_list_repository::Strict<T>& s) {
        api::version_list_repository::StrictCodec<T>::write(w, s.value);
    }
};

}  // namespace wrenfold::json
