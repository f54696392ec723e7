#pragma once

// The records of the five version lists (game versions, Forge, Fabric,
// OptiFine, NeoForge), their JSON forms, and the two builders that turn
// upstream documents into list entries.
//
// Reading is strict: keys match exactly, unknown keys are skipped, a missing
// required key, a repeated key or a value of the wrong type rejects the whole
// document, and every record must be a JSON object (each record here declares
// `json_object_only`). Writing is compact, keys in declaration order, absent
// optionals as null.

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
    static constexpr bool json_object_only = true;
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
    static constexpr bool json_object_only = true;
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
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{field<&MinecraftVersionList::latest>("latest").required(),
                          field<&MinecraftVersionList::versions>("versions").required()};
    }
    bool operator==(const MinecraftVersionList&) const = default;
};

// ---- Forge -------------------------------------------------------------------

// The promotions document (read only).
struct ForgeLatestVersionsInfo {
    std::string homepage;
    std::unordered_map<std::string, std::string> promos;  // a repeated key keeps its last value

    static constexpr std::string_view json_name = "ForgeLatestVersionsInfo";
    static constexpr bool json_object_only = true;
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
    static constexpr bool json_object_only = true;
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
    static constexpr bool json_object_only = true;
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
    static constexpr bool json_object_only = true;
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

}  // namespace wrenfold::json
