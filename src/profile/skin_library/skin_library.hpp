#pragma once

// The player's saved skins: a folder "launcher_skins" in the game directory
// holding "<id>.png" per entry, "<id>.cape.png" while the entry has a cape,
// and the index "index.json" (the entries in the order they were added,
// indented JSON). Nothing is kept in memory; each operation reads the index
// afresh. Every read-change-write of the index holds one process-wide lock,
// so changes running at once all land. All operations block: call them from
// blocking work. Failures are thrown as Error, whose what() is the text the
// page shows.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::profile::skin_library {

struct SavedSkin {
    std::string id;       // random version-4 UUID text; names the entry's files
    std::string name;     // display name
    std::string variant;  // "classic" or "slim"
    bool has_cape = false;

    static constexpr std::string_view json_name = "SavedSkin";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&SavedSkin::id>("id").required(), field<&SavedSkin::name>("name").required(),
                          field<&SavedSkin::variant>("variant").required(),
                          field<&SavedSkin::has_cape>("has_cape")};
    }
    bool operator==(const SavedSkin&) const = default;
};

// The answer for an id that no entry has, or that holds "/" or "\".
inline constexpr std::string_view kSkinNotFound = "Скин не найден";
inline Error skin_not_found() {
    return Error(std::string(kSkinNotFound), ErrorClass{.reason = "skins.error.savedGone"});
}

// The lock around every read and read-change-write of the index. Operations
// below take it themselves; a caller composing several takes it around them
// (it is not recursive).
std::mutex& index_lock();

// The game directory joined with "launcher_skins"; creates nothing.
std::filesystem::path skins_dir();
// The entry's skin and cape images; an id with "/" or "\" throws kSkinNotFound.
std::filesystem::path saved_skin_path(std::string_view id);
std::filesystem::path saved_cape_path(std::string_view id);

// The most the index may hold: an entry takes about 120 bytes, so a library
// of 100,000 skins is some 12 MB. A larger file is refused by its size before
// it is read, as one that does not parse.
inline constexpr std::size_t kMaxIndexBytes = 32u << 20;

// The entries in file order, each `has_cape` from whether its cape file
// exists. Takes index_lock(). Never fails: a missing index is an empty
// library; one that cannot be read is logged; one that cannot be parsed or
// is larger than kMaxIndexBytes is logged, moved aside to "index.json.corrupt-<time>" (a name of its own each
// time) and made again from the skin pictures in the folder, one entry per
// picture ("Скин N", "classic"), oldest first.
std::vector<SavedSkin> load_index();
// Writes the whole index (creating the folder) through a temporary file and a
// rename, so a failed write keeps the old index.
void save_index(const std::vector<SavedSkin>& skins);

// A PNG of 64×64 or 64×32, else the Russian message for the page.
void validate_skin(std::string_view bytes);
// A PNG twice as wide as high, else "skins.error.notPng",
// "skins.error.unreadable" or "skins.error.capeShape" (the last two logged).
void validate_cape(std::string_view bytes);

// Validates the image, writes it under a new id, appends the entry (name
// trimmed, or "Скин N"; "slim" or "classic") and saves the index.
SavedSkin store_skin(std::string_view name, std::string_view variant, std::string_view bytes);

// Deletes the entry's cape image; a missing file is fine, other failures are
// logged.
void remove_cape_file(std::string_view id);

// The commands' bodies that work on the index.
SavedSkin update_saved_skin(const std::string& id, const std::string& name, const std::string& variant);
SavedSkin duplicate_saved_skin(const std::string& id);
void delete_saved_skin(const std::string& id);
void replace_saved_skin(const std::string& id, const std::string& file_path);
void set_saved_skin_cape(const std::string& id, const std::string& file_path);

}  // namespace wrenfold::profile::skin_library
