#pragma once

// The Legacy Launcher's version files: one folder per version below
// "versions", holding "<id>/<id>.json". A modded version extends another one
// ("inheritsFrom") and carries its loader, OptiFine and even its mods as
// libraries. Everything here only reads files.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installation/model.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::installation::import::legacy_launcher {

namespace fs = std::filesystem;
using model::LoaderType;

struct OsRestriction {
    std::optional<std::string> name;

    static constexpr std::string_view json_name = "OsRestriction";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() { return std::tuple{json::field<&OsRestriction::name>("name")}; }
};

struct Rule {
    std::optional<std::string> action;
    std::optional<OsRestriction> os;

    static constexpr std::string_view json_name = "Rule";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Rule::action>("action"), json::field<&Rule::os>("os")};
    }
};

// The parts of a maven name "group:artifact:version[:classifier][@ext]".
struct Coordinate {
    std::string group;
    std::string artifact;
    std::string version;
    std::optional<std::string> classifier;  // may be empty

    // "group:artifact", with "::classifier" when there is one.
    std::string dedupe_key() const;
    bool operator==(const Coordinate&) const = default;
};

struct Library {
    std::string name;
    std::optional<std::string> type;
    std::optional<bool> mod;
    std::optional<bool> download_only;
    std::optional<std::vector<Rule>> rules;  // none is not the same as []
    std::optional<json::Value> natives;

    static constexpr std::string_view json_name = "Library";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Library::name>("name"),         json::field<&Library::type>("type"),
                          json::field<&Library::mod>("mod"),           json::field<&Library::download_only>("downloadOnly"),
                          json::field<&Library::rules>("rules"),       json::field<&Library::natives>("natives")};
    }

    std::optional<Coordinate> coordinate() const;
    // Whether the rules let it onto Linux.
    bool applies_to_current_environment() const;
    // A "type" of exactly "mod", or no type and "mod": true.
    bool is_mod() const;
};

struct VersionFile {
    std::vector<Library> libraries;
    std::optional<std::string> inherits_from;
    std::optional<std::string> family;
    std::optional<std::string> jar;
    std::optional<std::string> type;
    std::optional<std::string> modpack;
    std::optional<bool> mod_list_absolute_prefix;

    static constexpr std::string_view json_name = "VersionFile";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using V = VersionFile;
        return std::tuple{json::field<&V::libraries>("libraries"), json::field<&V::inherits_from>("inheritsFrom"),
                          json::field<&V::family>("family"),       json::field<&V::jar>("jar"),
                          json::field<&V::type>("type"),           json::field<&V::modpack>("modpack"),
                          json::field<&V::mod_list_absolute_prefix>("modListAbsolutePrefix")};
    }
};

// A version and its ancestors, the version itself first.
struct VersionChain {
    static constexpr std::size_t kMaxLength = 16;

    std::vector<std::pair<std::string, VersionFile>> versions;  // never empty
    // The first ancestor whose file could not be read.
    std::optional<std::string> missing_parent;

    // The missing parent, else the id of the last version.
    const std::string& base_id() const;
};

// versions/<id>/<id>.json
fs::path manifest_path(const fs::path& versions_dir, std::string_view id);

// The version files one listing has read, so that a parent shared by many
// versions is read once; an unreadable file is remembered as such.
class VersionFileCache {
  public:
    const std::optional<VersionFile>& read(const fs::path& manifest);

  private:
    std::map<fs::path, std::optional<VersionFile>> files_;
};

// Nothing when the version's own file cannot be read.
std::optional<VersionChain> load_version_chain(const fs::path& versions_dir, const std::string& id,
                                               VersionFileCache* cache = nullptr);

// The libraries that apply here, without natives, with a coordinate, each
// dedupe key once (a version's own entry wins over its parents').
std::vector<const Library*> relevant_deduplicated(const VersionChain& chain);

struct LibraryLoader {
    LoaderType type = LoaderType::Forge;
    std::string version;
    bool operator==(const LibraryLoader&) const = default;
};

// The first loader library; its version without the game version around it.
std::optional<LibraryLoader> loader_from_libraries(const std::vector<const Library*>& libraries,
                                                   std::string_view game_version);

// The first OptiFine library's version after its first "_" (maybe empty).
std::optional<std::string> optifine_from_libraries(const std::vector<const Library*>& libraries);

// "1.20.1" → "1.20", "b1.7.3" → "b1.7"; none for "rd-132211" or "26.1".
std::optional<std::string> family_of_id(std::string_view id);

// The family, marked "Forge-" or "Fabric-" when the id names that loader.
std::string prefixed_family(std::string_view id, const std::optional<std::string>& family);

// The family the launcher files the version's game folder under.
std::string chain_family(const VersionChain& chain);

struct SemVer {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    bool pre_release = false;

    static std::optional<SemVer> parse(std::string_view text);

    // A pre-release sorts below the release of the same numbers.
    std::strong_ordering operator<=>(const SemVer& o) const;
    bool operator==(const SemVer&) const = default;
};

// Whether the mods the launcher keeps as libraries belong to this game.
bool wants_library_mods(const VersionChain& chain);

// The existing files of the mod libraries below `libraries_dir`, in order;
// a name that would leave the folder is skipped.
std::vector<fs::path> library_mod_files(const std::vector<const Library*>& libraries, const fs::path& libraries_dir);

// A text usable as exactly one path component: not empty, ".", "..", and
// without "/", "\" or NUL.
bool is_plain_component(std::string_view text);

}  // namespace wrenfold::installation::import::legacy_launcher
