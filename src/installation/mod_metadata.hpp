#pragma once

// What a mod archive says about itself: its name, version, description,
// authors and icon, read from the first metadata file of the loaders that it
// carries, and whether it is OptiFine. Every failure is an absent value:
// nothing here throws, logs or writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace wrenfold::zip {
class Archive;
}

namespace wrenfold::installation::mod_metadata {

struct ModMetadata {
    std::string name;     // empty when no source gave one
    std::string version;  // empty when none was found
    std::optional<std::string> description;
    std::optional<std::string> authors;  // names joined with ", "
    std::optional<std::string> icon_path;  // as written in the metadata
    bool is_optifine = false;

    friend bool operator==(const ModMetadata&, const ModMetadata&) = default;
};

struct ModsTomlInfo {
    std::optional<std::string> name;  // "displayName"
    std::optional<std::string> version;
    std::optional<std::string> description;
    std::optional<std::string> authors;
    std::optional<std::string> icon_path;  // "logoFile"

    friend bool operator==(const ModsTomlInfo&, const ModsTomlInfo&) = default;
};

inline constexpr std::uint64_t kTextLimit = 1'048'576;
inline constexpr std::uint64_t kIconLimit = 5'242'880;

// Absent when the file cannot be opened or is not a ZIP archive.
std::optional<ModMetadata> parse_mod_jar(const std::filesystem::path& path);
// The same of a whole jar in memory (no call to the system), or of an open
// file read with pread (the caller keeps its descriptor).
std::optional<ModMetadata> parse_mod_jar_bytes(std::string_view bytes);
std::optional<ModMetadata> parse_mod_jar_fd(int fd);

// The first 1 MiB of an entry found by its exact name, when it is UTF-8.
std::optional<std::string> read_zip_text(const zip::Archive& archive, std::string_view entry_name);

// The first mod of a Forge-style TOML file, with the manifest's
// Implementation-Version standing in for a missing version. Absent for a
// text that begins with a byte-order mark, as for the JSON sources.
std::optional<ModsTomlInfo> try_mods_toml(const zip::Archive& archive, std::string_view entry_name);

// A metadata text as JSON; absent when it is missing, starts with a
// byte-order mark or is not JSON. A number of any magnitude is taken (as its
// text): one out of a double's range refuses no document.
std::optional<json::Value> parse_json(const std::optional<std::string>& text);

// An unexpanded build placeholder such as "${file.jarVersion}".
bool is_placeholder(std::string_view text);

// The image entry as "data:<type>;base64,<bytes>" (at most its first 5 MiB).
std::optional<std::string> read_icon_base64(const zip::Archive& archive, std::string_view icon_path);

}  // namespace wrenfold::installation::mod_metadata
