#pragma once

// Records of the downloader: game version numbers and the documents of
// Mojang's Java runtime service (the runtime index and a runtime's manifest).

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/date_time.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::game::downloader::manifest {

// ---- game version numbers ------------------------------------------------------

// A game version id read as numbers: "1.20.1", "1.8" or a weekly snapshot "23w14a".
struct MinecraftVersion {
    struct Release {
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        std::uint32_t patch = 0;
        bool operator==(const Release&) const = default;
    };
    struct Weekly {
        std::uint32_t year = 0;
        std::uint32_t week = 0;
        char letter = 0;
        bool operator==(const Weekly&) const = default;
    };

    std::variant<Release, Weekly> value;

    struct ParseError {
        std::size_t position;   // where parsing stopped
        std::string expected;   // what was expected there
    };

    // The rest of the text after the version, and the version.
    static std::expected<std::pair<std::string_view, MinecraftVersion>, ParseError> make(std::string_view id);
    // Only the version; nothing when the id is not one.
    static std::optional<MinecraftVersion> parse(std::string_view id);

    static MinecraftVersion release(std::uint32_t major, std::uint32_t minor, std::uint32_t patch = 0) {
        return {Release{major, minor, patch}};
    }

    bool operator==(const MinecraftVersion&) const = default;
    // Releases are ordered by their numbers; a release and a snapshot are
    // unordered; snapshots are ordered by year, week and letter.
    std::partial_ordering operator<=>(const MinecraftVersion& other) const;
};

// ---- Java runtime index ----------------------------------------------------------

struct Availability {
    std::int32_t group = 0;
    std::int32_t progress = 0;

    static constexpr std::string_view json_name = "Availability";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Availability::group>("group").required(),
                          json::field<&Availability::progress>("progress").required()};
    }
    bool operator==(const Availability&) const = default;
};

struct JavaManifest {
    std::string sha1;
    std::int32_t size = 0;
    std::string url;

    static constexpr std::string_view json_name = "JavaManifest";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&JavaManifest::sha1>("sha1").required(),
                          json::field<&JavaManifest::size>("size").required(),
                          json::field<&JavaManifest::url>("url").required()};
    }
    bool operator==(const JavaManifest&) const = default;
};

struct Version {
    std::string name;
    DateTime released;

    static constexpr std::string_view json_name = "Version";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Version::name>("name").required(),
                          json::field<&Version::released>("released").required()};
    }
    bool operator==(const Version&) const = default;
};

// One published build of a runtime component.
struct JavaRuntimeData {
    Availability availability;
    JavaManifest manifest;
    Version version;

    static constexpr std::string_view json_name = "JavaRuntimeData";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&JavaRuntimeData::availability>("availability").required(),
                          json::field<&JavaRuntimeData::manifest>("manifest").required(),
                          json::field<&JavaRuntimeData::version>("version").required()};
    }
    bool operator==(const JavaRuntimeData&) const = default;
};

// platform key -> component name -> builds.
using JavaRuntimeIndex = std::map<std::string, std::map<std::string, std::vector<JavaRuntimeData>>>;

// ---- a runtime's file manifest ---------------------------------------------------

struct Download {
    std::string sha1;
    std::uint32_t size = 0;
    std::string url;

    static constexpr std::string_view json_name = "Download";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Download::sha1>("sha1").required(),
                          json::field<&Download::size>("size").required(),
                          json::field<&Download::url>("url").required()};
    }
    bool operator==(const Download&) const = default;
};

struct Downloads {
    std::optional<Download> lzma;
    Download raw;

    static constexpr std::string_view json_name = "Downloads";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Downloads::lzma>("lzma"), json::field<&Downloads::raw>("raw").required()};
    }
    bool operator==(const Downloads&) const = default;
};

struct File {
    std::string type;
    std::optional<Downloads> downloads;
    std::optional<bool> executable;

    static constexpr std::string_view json_name = "File";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&File::type>("type").required(), json::field<&File::downloads>("downloads"),
                          json::field<&File::executable>("executable")};
    }
    bool operator==(const File&) const = default;
};

struct JavaRuntimeManifest {
    std::map<std::string, File> files;

    static constexpr std::string_view json_name = "JavaRuntimeManifest";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&JavaRuntimeManifest::files>("files").required()};
    }
    bool operator==(const JavaRuntimeManifest&) const = default;
};

// The index's key for this operating system ("linux" here).
std::string java_platform_key();

}  // namespace wrenfold::game::downloader::manifest
