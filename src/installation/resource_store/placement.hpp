#pragma once

// Placing content files into game directories: a file of a de-duplicated
// kind becomes a blob of the store and the destination a hard link to it
// when a store can link there; anything else is written as a plain copy.
// Every operation blocks; failures throw IoError (a std::system_error) or
// std::filesystem::filesystem_error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "installation/resource_store/linking.hpp"
#include "installation/resource_store/records.hpp"

namespace wrenfold::paths {
struct FolderEntry;
class FolderBelow;
}

namespace wrenfold::download {
class Destination;
struct Placing;
using SeePlacing = std::function<void(const Placing&)>;
}

namespace wrenfold::installation::resource_store {

// Where the bytes of a placement come from.
struct PlacementSource {
    // An existing file.
    struct Path {
        std::filesystem::path path;
    };
    // A stream: read(buffer, capacity) gives the number of bytes read, 0 at
    // its end, and throws on failure.
    struct Reader {
        std::function<std::size_t(char*, std::size_t)> read;
    };
    // A blob already in the store; only linking is asked for.
    struct Stored {
        std::string digest;
    };
    std::variant<Path, Reader, Stored> value;

    static PlacementSource from_path(std::filesystem::path p) { return {Path{std::move(p)}}; }
    static PlacementSource from_reader(std::function<std::size_t(char*, std::size_t)> r) { return {Reader{std::move(r)}}; }
    static PlacementSource stored(std::string digest) { return {Stored{std::move(digest)}}; }
};

// The outcome of a placement: a hard link to the blob `digest`, or a plain file.
struct Placement {
    enum class Kind { Linked, Verbatim };
    Kind kind = Kind::Verbatim;
    std::string digest;

    static Placement linked(std::string digest) { return {Kind::Linked, std::move(digest)}; }
    static Placement verbatim() { return {Kind::Verbatim, {}}; }
    friend bool operator==(const Placement&, const Placement&) = default;
};

// The lowercase hexadecimal SHA-1 of a file's content. Throws IoError.
std::string hash_file(const std::filesystem::path& path);

// Tells the store that the file at `path`, which was to hold the bytes of
// `digest` (a SHA-1 or SHA-512), failed its check. A blob that is this same
// file holds damaged bytes: under that SHA-1 it loses its name at once, so
// that the next placement of those bytes writes them anew (after a restart
// too), and it is doubted while the process runs: a placement that finds it
// hashes it again and puts its own checked bytes in its place unless it is
// whole after all. Never throws.
void distrust(const std::filesystem::path& path, std::string_view digest);

// True for the name of a blob still being written: ".tmp" and six characters,
// in a domain folder or one of its two-character folders. The writer holds
// an exclusive flock(2) on the open file until it is renamed or removed.
bool is_store_temporary(std::string_view name);

// A blob being written into a domain folder: a ".tmpXXXXXX" file hashed as
// it grows, removed unless finalised.
class StoreWriter {
  public:
    static StoreWriter new_in(const std::filesystem::path& domain_dir);
    StoreWriter(StoreWriter&&) noexcept;
    StoreWriter& operator=(StoreWriter&&) = delete;
    ~StoreWriter();

    // Small pieces gather in memory and reach the file in larger writes.
    void write(std::string_view bytes);
    // Writes out what has gathered, then shows the bytes to `see`: from
    // memory where all of them had gathered there, else as the open file.
    void show(const download::SeePlacing& see);
    // What was written, read back from the file to `see` (at most `limit`
    // bytes; gives how many), which the digest is then taken of.
    std::uint64_t reread(const std::function<void(std::string_view)>& see, std::uint64_t limit);
    // The SHA-1 of the bytes written; nothing more may be written after.
    const std::string& digest();
    // How many bytes were written.
    std::uint64_t size() const;
    // Moves the file to its blob path and gives the digest. An existing blob
    // of the same size is kept, unless the store doubts it (distrust) and a
    // fresh hash finds it is not these bytes.
    std::string finalize() &&;

  private:
    struct State;
    explicit StoreWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Raises the in-flight count of a digest for as long as it lives.
class InflightGuard {
  public:
    InflightGuard(std::shared_ptr<Store> store, std::string digest);
    ~InflightGuard();
    InflightGuard(const InflightGuard&) = delete;
    InflightGuard& operator=(const InflightGuard&) = delete;

  private:
    std::shared_ptr<Store> store_;
    std::string digest_;
};

// Places `source` at `destination`: linked through the store serving the
// destination's folder when there is one that can link there, else a plain copy.
Placement place(const PlacementSource& source, const std::filesystem::path& destination, std::optional<Domain> domain);
// place() under a temporary name that the file leaves for `final_name` (a
// file name) once the caller is done: the store takes or leaves the file,
// and records it, by that name.
Placement place(const PlacementSource& source, const std::filesystem::path& destination, std::optional<Domain> domain,
                const std::filesystem::path& final_name);
// place() of an existing file.
void place(const std::filesystem::path& source, const std::filesystem::path& destination, std::optional<Domain> domain);
// place() through a given store.
Placement place_in(const StoreContext& context, const PlacementSource& source,
                   const std::filesystem::path& destination, std::optional<Domain> domain);
// place_in() under a temporary name, as place() with a final name.
Placement place_in(const StoreContext& context, const PlacementSource& source,
                   const std::filesystem::path& destination, std::optional<Domain> domain,
                   const std::filesystem::path& final_name);
// place() of a file or a stream where `destination`'s folder is the one
// `below` reaches without following a link (paths::FolderBelow, made when
// missing): a link put in on the way is refused (ELOOP) and nothing is
// written where it leads.
Placement place_below(const paths::FolderBelow& below, const PlacementSource& source,
                      const std::filesystem::path& destination, std::optional<Domain> domain);
// A plain copy, written beside the destination and renamed over it; a
// failure leaves the destination as it was.
Placement write_verbatim(const PlacementSource& source, const std::filesystem::path& destination);

// Where one downloaded content file goes (a download::Destination for
// download::FileSink): a blob of the store, hard-linked into place once it is
// whole, when linking is on and a store can link there; else a part file
// beside the file, renamed into place unsynced (whoever downloads a batch
// makes it durable at once) and with its folder made only when it is found
// missing. The store is looked up now (blocking); nothing is opened until the
// sink opens it.
std::unique_ptr<download::Destination> download_destination(const std::filesystem::path& destination,
                                                            std::optional<Domain> domain);
// The same, the store taken from `stores`; with `below`, `destination`'s
// folder is reached through it, and the file written or linked there,
// without following a link (download::PartFile, link_here_below). `seen`,
// when given, sees the body before it is placed (download::SeePlacing).
std::unique_ptr<download::Destination> download_destination(const std::filesystem::path& destination,
                                                            std::optional<Domain> domain,
                                                            StoreLookup& stores,
                                                            std::shared_ptr<const paths::FolderBelow> below = nullptr,
                                                            download::SeePlacing seen = nullptr);

// The domain of a path below a game directory.
std::optional<Domain> domain_for(const std::filesystem::path& game_dir, const std::filesystem::path& path);

// Reconciles a content folder with the store serving it before it is listed;
// may start its one-time migration. Never fails: problems are logged and
// give a report of zeros. `entries`, when given, are the folder's own entries
// as the caller read them for its listing: the folder is then read once.
ReconcileReport reconcile_installation_resources(const std::filesystem::path& content_folder,
                                                 const std::vector<paths::FolderEntry>* entries = nullptr);

}  // namespace wrenfold::installation::resource_store
