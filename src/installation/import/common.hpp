#pragma once

// What every instance import shares: the record of an instance found in
// another launcher, reading that launcher's JSON files, counting content,
// icons as data URLs, and turning an instance into a registered installation
// with its game files brought over. Everything here blocks on the file system.

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "installation/import/library_path.hpp"
#include "installation/import/steps.hpp"
#include "installation/model.hpp"
#include "platform/json/codec.hpp"
#include "platform/paths/read_bounded.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::common {

using model::Installation;

// A mod loader (or, in `extra_components`, a component) as a source names it.
struct ExternalModloader {
    std::string loader_type;
    std::string version;

    static constexpr std::string_view json_name = "ExternalModloader";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&ExternalModloader::loader_type>("loader_type"),
                          json::field<&ExternalModloader::version>("version")};
    }
    bool operator==(const ExternalModloader&) const = default;
};

// One instance of another launcher, as the page lists it.
struct ExternalInstance {
    std::string id;
    std::string name;
    std::string minecraft_version;
    std::optional<ExternalModloader> modloader;
    std::optional<std::string> icon_path;  // a data URL
    std::uint64_t total_played_time = 0;   // seconds
    std::uint64_t last_launch_time = 0;    // milliseconds since the epoch
    std::optional<std::string> java_path;
    std::optional<std::string> java_args;
    std::optional<std::int32_t> max_memory;  // MiB
    std::optional<std::string> notes;
    std::uint32_t mod_count = 0;
    std::uint32_t resourcepack_count = 0;
    std::uint32_t shaderpack_count = 0;
    std::uint32_t world_count = 0;
    std::vector<ExternalModloader> extra_components;
    std::optional<std::string> warning;
    // Why the instance cannot be imported (see unreadable::reason); such an
    // instance is listed by its folder name so that the listing and the
    // launcher's instance count agree.
    std::optional<std::string> unreadable;

    static constexpr std::string_view json_name = "ExternalInstance";
    static constexpr auto json_fields() {
        using E = ExternalInstance;
        return std::tuple{json::field<&E::id>("id"),
                          json::field<&E::name>("name"),
                          json::field<&E::minecraft_version>("minecraft_version"),
                          json::field<&E::modloader>("modloader"),
                          json::field<&E::icon_path>("icon_path"),
                          json::field<&E::total_played_time>("total_played_time"),
                          json::field<&E::last_launch_time>("last_launch_time"),
                          json::field<&E::java_path>("java_path"),
                          json::field<&E::java_args>("java_args"),
                          json::field<&E::max_memory>("max_memory"),
                          json::field<&E::notes>("notes"),
                          json::field<&E::mod_count>("mod_count"),
                          json::field<&E::resourcepack_count>("resourcepack_count"),
                          json::field<&E::shaderpack_count>("shaderpack_count"),
                          json::field<&E::world_count>("world_count"),
                          json::field<&E::extra_components>("extra_components"),
                          json::field<&E::warning>("warning"),
                          json::field<&E::unreadable>("unreadable")};
    }
    bool operator==(const ExternalInstance&) const = default;

    // The four counts from the game directory's content folders; nothing
    // changes without a game directory.
    void fill_content_counts(const std::optional<std::filesystem::path>& game_dir);
};

// Why an instance of another launcher cannot be read, as the import page
// shows it: a translation key of the page, with the file it names after "|".
namespace unreadable {
inline constexpr std::string_view kFile = "import.unreadable.file";            // the file cannot be read
inline constexpr std::string_view kDamaged = "import.unreadable.damaged";      // not UTF-8, or not its format
inline constexpr std::string_view kNoVersion = "import.unreadable.noVersion";  // it names no game version
inline constexpr std::string_view kFolderName = "import.unreadable.folderName";  // the name is not UTF-8

// "key|file"; a "|" inside the file name, which would split the argument,
// reads as a broken bar.
std::string reason(std::string_view key, std::string_view file);
// Just the key, for a reason that names no file.
std::string reason(std::string_view key);
}  // namespace unreadable

// The most a file of another launcher that is read whole (its documents,
// settings and argument files) may hold. The largest real ones (an instance
// that lists the full records of a few hundred mods) take a few MB; a larger
// file is refused by its size before it is read.
inline constexpr std::size_t kMaxFileBytes = 32u << 20;

// A file of another launcher read as record T (json::Value for any JSON), or
// why not: kFile when it cannot be read, kDamaged when it is larger than
// kMaxFileBytes, not UTF-8 or does not parse as T, naming the file by its
// own name.
template <class T>
std::expected<T, std::string> read_json_or_reason(const std::filesystem::path& path) {
    const std::string name = text::display(path.filename());
    std::optional<std::string> bytes;
    try {
        bytes = paths::read_file(path, kMaxFileBytes);
    } catch (const paths::ReadError& e) {
        return std::unexpected(unreadable::reason(e.code() == EFBIG ? unreadable::kDamaged : unreadable::kFile, name));
    }
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(unreadable::reason(unreadable::kDamaged, name));
    try {
        if constexpr (std::is_same_v<T, json::Value>)
            return json::parse(*bytes);
        else
            return json::from_text<T>(*bytes);
    } catch (const std::exception&) {
        return std::unexpected(unreadable::reason(unreadable::kDamaged, name));
    }
}

// The same without the reason: nothing when the file cannot be read, is not
// UTF-8 or does not parse as T.
template <class T>
std::optional<T> read_json(const std::filesystem::path& path) {
    auto read = read_json_or_reason<T>(path);
    if (!read) return std::nullopt;
    return std::move(*read);
}

// Whether `folder` is a directory (following links) with at least one entry;
// a listing failure sets `ec`.
bool dir_has_content(const std::filesystem::path& folder, std::error_code& ec);

// Regular files (following links) of `folder` whose lower-cased name ends
// with either suffix; 0 when it cannot be listed.
std::uint32_t count_content_in_dir(const std::filesystem::path& folder, std::string_view suffix,
                                   std::string_view other_suffix);

// "data:<type>;base64,<bytes>" for a png, jpg/jpeg, webp, svg or ico file of
// at most 1 MiB.
std::optional<std::string> icon_to_data_url(const std::filesystem::path& path);

// The first png, jpg/jpeg or webp file of `folder` in listing order, as a data URL.
std::optional<std::string> first_image_in_dir(const std::filesystem::path& folder);

// A new, unregistered installation for the instance.
Installation build_installation(const ExternalInstance& instance);

// A registered import, the number of its files that did not arrive and the
// first of them by name.
struct Imported {
    Installation installation;
    std::uint32_t missing = 0;
    std::vector<std::string> missing_names;
};

// Reserves the installation's id and folder (reserve_installation), brings
// the game files of `source` over (see copy_game_files_scoped, `skip_saves`
// as there), places `further_mod_files` into its "mods", runs `last_step` (a
// layout's own files) on the record, makes all of it durable and only then
// registers it, so that no list shows a half import. Before
// anything is created or registered: a record whose texts are not all valid
// UTF-8 is refused ("Cannot import {}: {}"), a source that overlaps the new
// installation's folder (another launcher's instances folder used as the
// installations folder) with the overlap error, and a copy that does not fit
// with paths::NoSpaceError naming the new folder (copy_size, plus the
// further mod files: an upper bound, as content the resource store already
// holds is counted too; nothing is asked for `move_files`). While it runs
// the import keeps a record (recovery.hpp) that the next start undoes. When
// a step fails as a whole (a full disk ends the copy: "Not enough free space
// in {}: the disk is full") the installation is removed again, its folder
// only when this import made it, and the step's error is rethrown. Nothing
// under the source is ever removed or written; only `move_files` (files of
// the import's own extraction folder) takes files away from it. With
// `whole` (a copy of an installation) a file that did not arrive fails it
// as a whole too: "Failed to copy {n} file(s): {names}".
Imported install(Installation installation, const std::optional<std::filesystem::path>& source,
                 const std::vector<std::filesystem::path>& further_mod_files, bool move_files,
                 const std::function<void(const Installation&)>& last_step = {}, bool skip_saves = false,
                 bool whole = false);

// Throws wrenfold::Error "Source and destination overlap: {} <-> {}" (the
// paths as given) when one lies inside the other, or is it, once each is
// resolved as far as it exists.
void require_apart(const std::filesystem::path& source, const std::filesystem::path& destination);

// Takes over the content folders ("mods", "resourcepacks", "shaderpacks",
// through the resource store when linking is on), "saves" (unless
// `skip_saves`) and "config" (existing destination files kept), and the
// files "servers.dat", "options.txt", "optionsshaders.txt", "optionsof.txt"
// (replacing) from `source` into `destination`; with `move_files` by renaming
// where it can. Directory links are followed, except a link back to a folder
// that contains it. Returns the files and folders that did not arrive (each
// logged). Throws wrenfold::Error "Source and destination overlap: {} <-> {}"
// when one lies inside the other, before touching anything, and "Not enough
// free space in {}: the disk is full" (the destination) at the first write
// the file system refuses for want of room, leaving what it copied so far.
Missing copy_game_files_scoped(const std::filesystem::path& source, const std::filesystem::path& destination,
                               bool move_files, bool skip_saves);

// What copy_game_files_scoped would write into an empty destination: the
// regular files of its scope, each in whole 4 KiB blocks, and a block for
// each folder. What cannot be read counts nothing.
std::uint64_t copy_size(const std::filesystem::path& source, bool skip_saves);

// Whether the path names an entry of any kind (a dangling link too).
bool has_entry(const std::filesystem::path& path);

// One plain file or folder name: not empty, "." or "..", and without "/",
// "\\" or NUL. What another launcher's file names must be before they name a
// file or folder of ours.
bool is_plain_name(std::string_view name);

// Whether `path` lies inside `folder` (or is it) once both are resolved as far
// as they exist; a name that a downloaded file gives must not leave it.
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Where other launchers keep their data: the user data directory, then
// ~/.local/share, ~/.var/app and the home directory (duplicates kept).
std::vector<std::filesystem::path> data_dirs();

// Whether two paths name the same place (each canonicalised where it can be).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace wrenfold::installation::import::common
