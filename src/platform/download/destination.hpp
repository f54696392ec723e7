#pragma once

// Where a downloaded body goes. FileSink does what every download does
// (bounds, validators, free space, progress, deadlines); a Destination only
// holds the bytes until they are whole and checked, then puts them in place:
// a part file renamed over its file (part_file_destination), or a blob of
// the resource store linked into a game folder (installation/resource_store).
// Dropping a destination that was not committed removes what it wrote and
// leaves whatever was at its path.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/paths/beneath.hpp"

namespace wrenfold::download {

// A body whole and checked, as its destination holds it just before it is
// put in place: `bytes` all of it where it never left memory (else empty),
// `fd` the open file, to read with pread (its status is the placed file's).
struct Placing {
    std::string_view bytes;
    int fd = -1;
    std::uint64_t size = 0;
};
// Sees a body as it is placed, on the thread that places it: a reader of
// what the file says (the mods page's metadata) that would otherwise open
// the file again. Must not throw.
using SeePlacing = std::function<void(const Placing&)>;

class Destination {
  public:
    virtual ~Destination() = default;

    // The file the body becomes: its folder is asked for free space, its
    // name is what the texts show.
    virtual const std::filesystem::path& path() const = 0;
    // Before each attempt, on the transfer thread: a fresh file to write
    // into (what an earlier attempt wrote goes). Throws.
    virtual void open() = 0;
    virtual void write(std::string_view bytes) = 0;
    // Whether commit() may run on the transfer thread at the body's last
    // byte: it neither syncs nor waits for another thread.
    virtual bool commits_at_last_byte() const = 0;
    // Whether the destination takes the SHA-1 of what it writes anyway;
    // then sha1() gives it, and the body is not hashed twice.
    virtual bool takes_sha1() const { return false; }
    // After the last write: the SHA-1 in lowercase hexadecimal.
    virtual std::string sha1() { return {}; }
    // Whether reread() can give back what was written: only then may a
    // body come in more than one attempt (a resumed download).
    virtual bool rereadable() const { return false; }
    // After the last write: what was written, as it lies on disk now, to
    // `see` in order, at most `limit` bytes; gives how many. A destination
    // that takes the SHA-1 takes it anew from these bytes. Throws.
    virtual std::uint64_t reread(const std::function<void(std::string_view)>& see, std::uint64_t limit) {
        (void)see;
        (void)limit;
        return 0;
    }
    // Puts the whole, validated body in place. Throws, leaving what was
    // there as it was.
    virtual void commit() = 0;
    // Removes what was written now.
    virtual void discard() = 0;
};

// A part file beside `path` (PartFile), renamed over it with `mode`.
// `durable`: synced before the rename, its folder after (a single download);
// else nothing is synced and the caller makes a batch durable at once
// (sync_file_systems), the file made with its mode and its folder made only
// when it is found missing. `check`, when given, sees the complete part file
// before the rename (and then the commit waits for the blocking pool).
// `below`, when given: `path`'s folder, reached again without following a
// link (PartFile). `seen`, when given, sees the body before it is placed.
std::unique_ptr<Destination> part_file_destination(std::filesystem::path path, mode_t mode, bool durable,
                                                   std::function<void(const std::filesystem::path&)> check = {},
                                                   std::shared_ptr<const paths::FolderBelow> below = nullptr,
                                                   SeePlacing seen = nullptr);

}  // namespace wrenfold::download
