#pragma once

// The work shared by the three content folders of an installation ("mods",
// "resourcepacks", "shaderpacks"): the file operations the page asks for,
// the listing rule, the cache files' reading and writing and their locks.
// The operations throw wrenfold::Error with the text the page shows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/codec.hpp"
#include "util/window/window.hpp"

namespace wrenfold::watch {
class DirWatcher;
struct DirEvent;
}

namespace wrenfold::paths {
struct FolderEntry;
}

namespace wrenfold::installation::content_cache {

// An installation's content folder ("mods", "resourcepacks", "shaderpacks")
// in its game directory; none for an unknown installation. Not created.
std::optional<std::filesystem::path> content_folder(std::string_view id, std::string_view folder_name);
// The same; throws "Installation not found".
std::filesystem::path require_content_folder(std::string_view id, std::string_view folder_name);
// Creates the folder and opens it in the file manager; failures are logged
// ("Failed to create <folder_name> directory: ...", "Failed to open ...").
void open_content_folder(std::string_view id, std::string_view folder_name);

// Refuses a name holding "/", "\", "..", NUL or another control byte
// (below 0x20, 0x7F): "Invalid filename".
void reject_unsafe_filename(std::string_view name);

// The file that `name`, as the listing shows it, stands for in `folder`:
// `folder`/`name` when that exists; otherwise, for a name holding U+FFFD, the
// one file whose name is not UTF-8 and is listed as `name` (several:
// "Several files are listed as <name>"); else `folder`/`name`. Refuses an
// unsafe name as reject_unsafe_filename does. Reads at most the folder's
// listing.
std::filesystem::path listed_file(const std::filesystem::path& folder, std::string_view name);

// The operations below take the name as the listing shows it (listed_file).

// Removes `folder`/`name` as a file; a missing file is no error.
void delete_content_file(const std::filesystem::path& folder, std::string_view name);

// Switches a file off (appends ".disabled") or on (drops every trailing
// ".disabled") and returns its new name as the listing shows it. An existing
// file under the new name is never replaced: the switch fails and both stay.
std::string toggle_content_file(const std::filesystem::path& folder, std::string_view name);

// Opens the folder that holds `folder`/`name` in the file manager when that
// file exists; does nothing otherwise (an unsafe name included).
void show_content_file(const std::filesystem::path& folder, std::string_view name);

// Places each chosen file into the folder (created when missing) under its
// own name, in order; stops at the first failure with
// "Failed to copy <path>: <error>" (for a path holding NUL or a file name
// holding a control byte: the path quoted, then "Invalid filename"). A file that already is its
// destination is left alone. Returns once the placed files are durable.
// A record among the operations' records ("add-<random>.json") is kept
// while the files are placed, so that an add a kill cuts short is taken
// back at the next start (recover_interrupted_adds).
void add_content_files(const std::filesystem::path& folder, const std::vector<std::string>& paths);

// Takes back each add of `root`'s records that a kill cut short, as the
// failed add itself would (an older file of a name back under its name, the
// add's copies gone), or, for one past its last name, removes what it
// replaced; then removes the record. One that cannot be handled now keeps
// its record. Blocking; never throws.
void recover_interrupted_adds(const std::filesystem::path& root);

// The origin of one entry of a content cache file.
struct CachedOrigin {
    std::string name;
    std::optional<std::string> source;
    std::optional<std::string> project_id;
    std::optional<std::string> version_id;

    static constexpr std::string_view json_name = "CachedOrigin";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using C = CachedOrigin;
        return std::make_tuple(json::field<&C::name>("name"), json::field<&C::source>("source"),
                               json::field<&C::project_id>("project_id"),
                               json::field<&C::version_id>("version_id"));
    }
    friend bool operator==(const CachedOrigin&, const CachedOrigin&) = default;
};

// A content cache file as file name -> origin; missing or broken: empty.
std::map<std::string, CachedOrigin> load_cache(const std::filesystem::path& cache_file);

// The enabled files of a content folder split into those another player can
// fetch (a complete origin) and those known only by name.
struct SharedContent {
    std::string file_name;
    std::string name;
    std::string source;
    std::string project_id;
    std::string version_id;
    friend bool operator==(const SharedContent&, const SharedContent&) = default;
};

struct ContentInventory {
    std::vector<SharedContent> shared;
    std::vector<std::string> local_only;
};

struct ListingRule;

// The inventory of `folder` (none: empty) from `origins` as they stand; files
// by the listing rule, display names without every trailing rule suffix
// unless the origin names one. Nothing is opened or written.
ContentInventory content_inventory(const std::optional<std::filesystem::path>& folder, const ListingRule& rule,
                                   const std::map<std::string, CachedOrigin>& origins);
// The same with the origins of the folder's cache file `cache_file_name`.
ContentInventory content_inventory(const std::optional<std::filesystem::path>& folder, const ListingRule& rule,
                                   std::string_view cache_file_name);

// ---- the listing rule -------------------------------------------------------

// One file of a content folder.
struct ContentFileInfo {
    std::filesystem::path path;
    std::string file_name;  // invalid UTF-8 replaced; the cache key
    std::uint64_t size = 0;
    std::uint64_t modified_at = 0;  // milliseconds since the Unix epoch
    bool enabled = true;            // the name does not end with ".disabled"
};

struct ListingRule {
    std::string_view suffix;        // ".jar" or ".zip"; "<suffix>.disabled" also passes
    bool drop_optifine = false;     // leave out names that lower-case to "optifine..."
};

// The regular files (links followed) of a folder that pass the rule, in the
// order the folder gives them; entries of bad time or no metadata are left
// out. None when the folder cannot be read.
std::optional<std::vector<ContentFileInfo>> list_content_files(const std::filesystem::path& folder,
                                                               const ListingRule& rule);
// The same from the folder's entries as read already.
std::vector<ContentFileInfo> list_content_files(const std::filesystem::path& folder,
                                                const std::vector<paths::FolderEntry>& entries, const ListingRule& rule);

// The name without every trailing ".disabled", then every trailing `suffix`.
std::string file_stem(std::string_view name, std::string_view suffix);

// Milliseconds since the Unix epoch of a file's modification time (links
// followed), with its size; none when unreadable or before 1970.
struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t modified_at = 0;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// ---- cache files ------------------------------------------------------------

// The lock of one cache file, held across a read, merge and write so that
// writers of this subsystem lose nothing of each other.
std::unique_lock<std::mutex> lock_cache_file(const std::filesystem::path& cache_file);

// The file's bytes; none when it cannot be read.
std::optional<std::string> read_cache_text(const std::filesystem::path& cache_file);

// A cache file read once and kept open, so that a later look can tell
// whether the name still holds that same file, unwritten: every writer here
// replaces the file by a rename, and the open file keeps its inode number
// from being handed to another.
class CacheRead {
  public:
    // None when the file cannot be opened or read.
    static std::optional<CacheRead> open(const std::filesystem::path& cache_file);
    CacheRead(CacheRead&&) noexcept;
    CacheRead& operator=(CacheRead&&) = delete;
    ~CacheRead();

    const std::string& bytes() const { return bytes_; }
    // Whether the name still holds this file with the bytes read.
    bool current(const std::filesystem::path& cache_file) const;

  private:
    CacheRead() = default;
    int fd_ = -1;
    std::string bytes_;
    std::uint64_t dev_ = 0, ino_ = 0, size_ = 0;
    std::int64_t mtime_ns_ = 0, ctime_ns_ = 0;
};

// Replaces the file through a temporary file and a rename, only when its
// bytes change. Failures are ignored.
void write_cache_text(const std::filesystem::path& cache_file, const std::string& bytes);
// The same, given the bytes the file holds now (none: no file).
void write_cache_text(const std::filesystem::path& cache_file, const std::string& bytes,
                      const std::optional<std::string>& current);

// A cache's text made piece by piece: `append` takes each piece in order and
// says whether to go on.
using CachePieces = std::function<void(const std::function<bool(std::string_view)>& append)>;

// write_cache_text for a text given in pieces, compared with the file as it
// is read (unless the caller knows it `differs`): neither the new text nor
// the old is held whole, so a folder of thousands of files costs its
// records alone.
void write_cache_pieces(const std::filesystem::path& cache_file, const CachePieces& produce, bool differs = false);

// ---- watching ------------------------------------------------------------------

// The live watchers of one content kind by installation id; at most one each.
// Dropping a watcher stops it.
struct WatcherRegistry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<watch::DirWatcher>> watchers;
};
// Process-wide, made on first use and kept to the end of the process.
WatcherRegistry& MODS_WATCHERS();
WatcherRegistry& RESOURCEPACKS_WATCHERS();
WatcherRegistry& SHADERS_WATCHERS();

using FileNameTest = bool (*)(std::string_view file_name);

// Watches `folder` (created when missing) for installation `id`, replacing
// any watcher of that id: a burst of changes to names that pass `test` sends
// one `event` with the id, 500 ms after its first change. Throws Error with
// the folder's I/O text or the watcher's text; the id is then unwatched.
void watch_content_dir(std::string_view id, const util::window::AppHandle& app, const std::filesystem::path& folder,
                       WatcherRegistry& registry, FileNameTest test, std::string_view event);
// Drops the id's watcher, if any. A notification already scheduled still goes out.
void unwatch_content_dir(std::string_view id, WatcherRegistry& registry);

// What the watchers make of each change, and the wait before a burst's
// notification, as a test sees and holds them.
struct WatchProbe {
    virtual ~WatchProbe() = default;
    // On a watcher's thread, for each change to a name that counts: whether
    // it starts a burst (else it joins the one under way).
    virtual void changed(const watch::DirEvent& change, bool starts_burst) = 0;
    // On the notifying thread, instead of sleeping `delay`; the notification
    // goes out when it returns.
    virtual void wait(std::chrono::milliseconds delay) = 0;
};
// The probe of the watchers from now on; none: they only sleep.
void replace_watch_probe(std::shared_ptr<WatchProbe> probe);

}  // namespace wrenfold::installation::content_cache

