/*
 * Takes snapshots of an installation's game directory and lists them. create_at_blocking does the
 * work: under the installation's lock it makes a new folder, copies the captured names into
 * "files", hands the mods to the resource store when there is one, syncs, and writes
 * "manifest.json" last. Listing relies on that order, since a folder without a readable manifest
 * is skipped. When copying or writing fails, the new folder is removed and pins already set are
 * released. The awaitable functions run their blocking counterparts through
 * runtime::spawn_blocking.
 */
#include "installation/snapshot/create.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "installation/registry.hpp"
#include "installation/resource_store/linking.hpp"
#include "installation/resource_store/placement.hpp"
#include "installation/snapshot/logger.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/json/indent.hpp"
#include "platform/paths/dir_size.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"

namespace wrenfold::installation::snapshot {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kLockFile = ".wrenfold-modpack.json";

// Milliseconds since the epoch. A time before 1970 becomes 0, as the result is unsigned; 5 s and
// 250,000,000 ns give 5 * 1000 + 250 = 5250.
std::uint64_t mtime_ms_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::string slash_path(const fs::path& rel) {
    std::string s = text::display(rel);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

}  // namespace

// Gives top-level names of the game directory: the fixed ones, "saves" on request, then the first
// component of each extra path, without duplicates. "/config/a.toml" adds nothing because "config"
// is there already, while "shaderpacks/x.zip" adds the whole "shaderpacks" folder.
std::vector<std::string> capture_set(const std::vector<std::string>& extra_paths, bool include_saves) {
    std::vector<std::string> out{"mods", "config", "defaultconfigs", "kubejs", "scripts"};
    if (include_saves) out.emplace_back("saves");
    for (const auto& path : extra_paths) {
        std::string_view rest = path;
        const auto start = rest.find_first_not_of("/\\");
        // An empty path, or one of separators alone, names nothing.
        if (start == std::string_view::npos) continue;
        rest.remove_prefix(start);
        const std::string_view first = rest.substr(0, rest.find_first_of("/\\"));
        // These would capture the game directory itself or its parent. A ".." further in does no
        // harm, since the rest of the path is dropped: "mods/../x" counts as "mods".
        if (first == "." || first == "..") continue;
        // An extra path must not bring the worlds in by the back door, or the record's
        // includes_saves would be wrong.
        if (first == "saves" && !include_saves) continue;
        if (std::find(out.begin(), out.end(), first) != out.end()) continue;
        out.emplace_back(first);
    }
    return out;
}

namespace {

// With these flags an open fails on a link or on anything that is not a folder.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Takes the code as an argument because callers may close descriptors first, which can change
// errno. The exception type matters: create_at_blocking catches filesystem_error to name the
// folder that failed.
[[noreturn]] void throw_copy_error(int code, const fs::path& from, const fs::path& to) {
    throw fs::filesystem_error("cannot copy", from, to, std::error_code(code, std::generic_category()));
}

// `size` bytes from `in` to `out`: in the kernel (a file system that shares
// extents shares them), else through a buffer. 0 or the errno; `copied`
// gets the bytes the copy holds, which is what the manifest records.
int copy_bytes(int in, int out, std::uint64_t size, std::uint64_t& copied) {
    copied = 0;
    std::uint64_t left = size;
    while (left > 0) {
        // Null offsets make the kernel advance both descriptors' own positions, so the loop below
        // can go on where this one stopped.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, left, 0);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            copied += static_cast<std::uint64_t>(n);
            if (left == 0) return 0;
            continue;
        }
        if (n == 0) return 0;  // the file shrank meanwhile
        if (errno == EINTR) continue;
        // These four mean that the kernel cannot copy between this pair of files, for example
        // across file systems, and lead to the buffer. Any other error, such as a full disk, is
        // final.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
        break;
    }
    // What the kernel would not copy (or a file that says it is empty).
    char buf[64 * 1024];
    // Runs to the end of the file, not to `size`. A file that grew meanwhile is therefore copied
    // whole on this path and `copied` can exceed `size`, while the kernel path stops at `size`.
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take fewer bytes than offered: of 65536 bytes, a first write of 40000 leaves
        // 25536 for the next round.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
        copied += static_cast<std::uint64_t>(n);
    }
}

// Copies the file (a link followed) `name` in the folder open as `from_dir`
// to `name` in `to_dir`, its permissions too; gives its size.
std::uint64_t copy_file_at(int from_dir, int to_dir, const char* name, const fs::path& from, const fs::path& to) {
    // Not blocking on a pipe: anything but a regular file is refused below.
    const UniqueFd in(::openat(from_dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) throw_copy_error(errno, from, to);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_copy_error(errno, from, to);
    // Checks the descriptor that is read from, not the name, so the file cannot be exchanged
    // between check and copy.
    if (!S_ISREG(st.st_mode)) throw_copy_error(ENOTSUP, from, to);
    const mode_t mode = st.st_mode & 07777;
    // An existing file is truncated and replaced, but a link at the target name is refused instead
    // of being written through.
    const UniqueFd out(::openat(to_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) throw_copy_error(errno, from, to);
    // openat applies the umask to the mode and ignores it for a file that exists, so the exact
    // permissions need this call: 0666 under umask 022 would end as 0644.
    if (::fchmod(out.get(), mode) != 0) throw_copy_error(errno, from, to);
    std::uint64_t copied = 0;
    if (const int rc = copy_bytes(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size), copied))
        throw_copy_error(rc, from, to);
    return copied;
}

// Copies the tree of the folder open as `from_dir` (consumed) into the folder
// open as `to_dir`; `from` and `to` name them for errors.
std::uint64_t copy_tree_at(int from_dir, int to_dir, const fs::path& from, const fs::path& to) {
    // On success the stream owns from_dir; on failure it is still ours and must be closed here,
    // after errno is saved.
    DIR* stream = ::fdopendir(from_dir);
    if (!stream) {
        const int code = errno;
        ::close(from_dir);
        throw_copy_error(code, from, to);
    }
    // From here on closedir also closes from_dir, on a throw as well.
    std::unique_ptr<DIR, int (*)(DIR*)> guard(stream, &::closedir);
    const int fd = ::dirfd(stream);
    std::uint64_t total = 0;
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // must be cleared before each call.
        errno = 0;
        const dirent* e = ::readdir(stream);
        if (!e) {
            if (errno != 0) throw_copy_error(errno, from, to);
            break;
        }
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool is_dir = e->d_type == DT_DIR;
        // Some file systems do not report the type of an entry. The look-up does not follow links,
        // so a link to a folder is not taken for a folder.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw_copy_error(errno, from / name, to / name);
            is_dir = S_ISDIR(st.st_mode);
        }
        // Links arrive here too. A link to a file is copied as that file's content; a link to a
        // folder, or a pipe, makes copy_file_at throw.
        if (!is_dir) {
            total += copy_file_at(fd, to_dir, name, from / name, to / name);
            continue;
        }
        // Entered only as a folder of its own, never through a link.
        const int sub = ::openat(fd, name, kDirFlags);
        if (sub < 0) throw_copy_error(errno, from / name, to / name);
        // A folder that exists is accepted and merged into; the open below still insists that it
        // is a real folder and no link.
        if (::mkdirat(to_dir, name, 0777) != 0 && errno != EEXIST) {
            const int code = errno;
            ::close(sub);
            throw_copy_error(code, from / name, to / name);
        }
        const int sub_to = ::openat(to_dir, name, kDirFlags);
        if (sub_to < 0) {
            const int code = errno;
            ::close(sub);
            throw_copy_error(code, from / name, to / name);
        }
        const UniqueFd held(sub_to);
        // Ownership differs: `sub` is handed over and closed by the call, while `sub_to` is only
        // lent and closed by `held`. Both stay open until the subtree is done, so the depth of the
        // tree sets how many descriptors are in use.
        total += copy_tree_at(sub, sub_to, from / name, to / name);
    }
    return total;
}

}  // namespace

std::uint64_t copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    // Without O_NOFOLLOW, unlike the folders below it: the top folder, such as a linked "config",
    // may itself be a link.
    const int from_dir = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (from_dir < 0) throw_copy_error(errno, from, to);
    const int to_dir = ::open(to.c_str(), kDirFlags);
    if (to_dir < 0) {
        const int code = errno;
        ::close(from_dir);
        throw_copy_error(code, from, to);
    }
    const UniqueFd held(to_dir);
    // One walk through descriptors: each file's size comes from its own
    // fstat, each name is looked up in its folder only.
    return copy_tree_at(from_dir, to_dir, from, to);
}

std::uint64_t copy_entry(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // Follows links. A name that does not exist adds 0 bytes and is no failure, which matters
    // because capture_set lists folders an installation may not have.
    const auto type = fs::status(from, ec).type();
    if (type == fs::file_type::directory) return copy_tree(from, to);
    if (type != fs::file_type::regular) return 0;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return fs::file_size(to);
}

// Walks the mods folder, links followed, and gives an entry for each file it records. A file goes
// to the store first; without a store, or when the store refuses it, it is copied under `copies`
// at the same relative path. `stored` collects the hashes the caller has to pin.
ModManifest build_mod_manifest_blocking(const fs::path& mods, const fs::path& copies,
                                        const std::optional<DomainStore>& store) {
    ModManifest out;
    // Holds paths relative to `mods`, the empty one being the folder itself. The relative path
    // then serves for the source, the copy and the manifest alike.
    std::vector<fs::path> stack{fs::path()};
    // Folders by device and inode: a link back to an ancestor (or a second
    // way into one folder) is walked once.
    std::set<std::pair<dev_t, ino_t>> seen;
    while (!stack.empty()) {
        const fs::path rel = std::move(stack.back());
        stack.pop_back();
        const fs::path dir = rel.empty() ? mods : mods / rel;
        struct stat dst{};
        // A folder that cannot be examined is passed over, so an installation without a mods
        // folder gives an empty manifest.
        if (::stat(dir.c_str(), &dst) != 0 || !seen.emplace(dst.st_dev, dst.st_ino).second) continue;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path child = rel / it->path().filename();
            const fs::path source = mods / child;
            std::error_code type_ec;
            if (fs::is_directory(source, type_ec)) {
                stack.push_back(child);
                continue;
            }
            ManifestEntry entry;
            struct stat st{};
            if (::stat(source.c_str(), &st) == 0) {
                entry.size = static_cast<std::uint64_t>(st.st_size);
                entry.mtime_ms = mtime_ms_of(st);
            }
            entry.path = slash_path(child);
            if (store) {
                try {
                    // The hash and the flag are set only once intake has returned, so a refused
                    // file goes on to the copy below without them. The hash must be added to
                    // `stored` before the entry is moved away.
                    entry.sha1 = store->context.intake(store->domain, resource_store::PlacementSource::from_path(source));
                    entry.stored = true;
                    out.stored.push_back(entry.sha1);
                    out.entries.push_back(std::move(entry));
                    continue;
                } catch (const std::exception& e) {
                    logger()->debug("Store refused mods/{}: {}", entry.path, e.what());
                }
            }
            // A mod that is neither in the store nor copied could not be put
            // back, so it fails the snapshot.
            try {
                const fs::path target = copies / child;
                fs::create_directories(target.parent_path());
                fs::copy_file(source, target, fs::copy_options::overwrite_existing);
            } catch (const fs::filesystem_error& e) {
                throw SubjectError(fmt::format("Failed to back up mods/{}: {}", entry.path, text::os_error(e.code())),
                                   classify(e), "mods/" + entry.path);
            }
            out.entries.push_back(std::move(entry));
        }
    }
    return out;
}

// Counts the top level only, and a missing folder as 0. The name must end with ".jar", so
// "a.jar.disabled" is not counted.
std::uint64_t count_jars(const fs::path& mods) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(mods, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (text::display(it->path().filename()).ends_with(".jar") && fs::is_regular_file(it->path(), type_ec)) ++n;
    }
    return n;
}

Snapshot create_at_blocking(const fs::path& root, const Installation& installation, const fs::path& game_dir,
                            const std::optional<DomainStore>& store, const SnapshotRequest& request) {
    // Held to the end, so that choosing a free folder name and filling it are one step for others
    // that take this lock.
    auto held = lock_installation(installation.id);
    const fs::path home = installation_root_at(root, installation.id);
    const std::string stamp = std::to_string(now_ms());
    fs::path dir = home / stamp;
    // Two snapshots can fall into one millisecond: when "1700000000000" is taken, the next tries
    // are "1700000000000-1" and "1700000000000-2". lstat makes a dangling link count as taken too.
    for (std::uint64_t n = 1;; ++n) {
        struct stat st{};
        if (::lstat(dir.c_str(), &st) != 0) break;
        dir = home / fmt::format("{}-{}", stamp, n);
    }
    const std::string id = text::display(dir.filename());
    const fs::path files = dir / "files";
    if (std::error_code ec; fs::create_directories(files, ec), ec) throw os_failure("Failed to create", files, ec);

    // The failure keeps the kind of its cause (a full disk reads as one).
    const auto fail = [&](std::string message, const std::exception& cause) -> Error {
        // An unfinished snapshot must not stay behind. A failed removal is only logged, so the
        // caller sees the first error; the lambda returns it and each call site throws it.
        if (const int rc = paths::remove_tree(dir); rc != 0 && rc != ENOENT)
            logger()->warn("Failed to remove snapshot {}: {}", text::quoted(dir), text::os_error(rc));
        return Error(std::move(message), classify(cause));
    };

    const auto captured = capture_set(request.extra_paths, request.include_saves);
    // With a store the mods are left out of the copy loop and recorded in the manifest. Without
    // one they are copied like any other folder and the manifest stays empty.
    const bool mods_by_reference =
        store && std::find(captured.begin(), captured.end(), "mods") != captured.end();
    std::uint64_t total = 0;
    for (const auto& name : captured) {
        if (name == "mods" && mods_by_reference) continue;
        try {
            total += copy_entry(game_dir / name, files / name);
        } catch (const fs::filesystem_error& e) {
            throw fail(fmt::format("Failed to back up {}: {}", name, text::os_error(e.code())), e);
        }
    }

    std::vector<ManifestEntry> manifest;
    const std::string key = pin_key(installation.id, id);
    bool pinned = false;
    // Does nothing until the pins are set, so the handlers below can call it without knowing how
    // far the work got.
    const auto unpin = [&] {
        if (pinned) store->context.store->unpin_exact(key);
    };
    if (mods_by_reference) {
        ModManifest walked;
        try {
            walked = build_mod_manifest_blocking(game_dir / "mods", files / "mods", store);
        } catch (const Error& e) {
            throw fail(e.what(), e);
        }
        // Pinned before the manifest is written, so that a listed snapshot does not refer to
        // stored mods without a pin.
        store->pin_all(key, walked.stored);
        pinned = true;
        // Stored mods count with their full size although nothing was copied: 10 MB of copies and
        // 300 MB of stored mods are recorded as 310 MB.
        for (const auto& e : walked.entries) total += e.size;
        manifest = std::move(walked.entries);
    }

    std::optional<std::uint64_t> lock_size;
    try {
        std::error_code ec;
        // The lock file is optional. Without it lock_size stays absent, and its size is not part
        // of `total`.
        if (fs::is_regular_file(game_dir / kLockFile, ec)) {
            fs::copy_file(game_dir / kLockFile, files / kLockFile, fs::copy_options::overwrite_existing);
            lock_size = fs::file_size(files / kLockFile);
        }
        // The copies are durable before the manifest names them: after a
        // power cut a snapshot is whole or not listed at all.
        std::vector<fs::path> written{files};
        // The store may lie on another file system than the snapshot, so it has to be synced as
        // well.
        if (mods_by_reference) written.push_back(store->context.store->root);
        download::sync_file_systems(written);
    } catch (const fs::filesystem_error& e) {
        unpin();
        throw fail(fmt::format("Failed to back up {}: {}", kLockFile, text::os_error(e.code())), e);
    } catch (const std::exception& e) {
        unpin();
        throw fail(fmt::format("Failed to back up: {}", e.what()), e);
    }

    Snapshot record;
    record.id = id;
    record.installation_id = installation.id;
    // Read again after the copying, so it can be later than the time in the id. Listing sorts by
    // this value.
    record.created_at = now_ms();
    record.reason = request.reason;
    record.label = request.label;
    record.version = installation.version;
    record.version_type = installation.version_type;
    record.modloader = installation.modloader;
    record.linked_modpack = installation.linked_modpack;
    record.includes_saves = request.include_saves;
    record.size_bytes = total;
    // Counted in the live folder, not from the manifest, which also names disabled and nested
    // files.
    record.mods_count = count_jars(game_dir / "mods");
    record.captured = captured;
    record.mod_manifest = std::move(manifest);
    record.lock_size = lock_size;

    std::string text;
    try {
        text = json::to_indented_text(record);
        write_record_atomically(dir / "manifest.json", text);
    } catch (const std::exception& e) {
        // Nothing refers to the pins of a snapshot that is gone.
        unpin();
        throw fail(fmt::format("Failed to write snapshot manifest: {}", e.what()), e);
    }
    logger()->info("Snapshot {} of {} taken ({} bytes)", id, installation.id, total);
    return record;
}

namespace {

Snapshot create_blocking(const SnapshotRequest& request) {
    const Installation installation = find_installation(request.installation_id);
    const fs::path game_dir = installation.game_directory_path();
    // Left empty when linking is off, which makes create_at_blocking copy the mods in full.
    std::optional<DomainStore> store;
    if (resource_store::linking_enabled()) store = DomainStore::for_game_dir(game_dir, resource_store::Domain::Mods);
    return create_at_blocking(snapshots_root(), installation, game_dir, store, request);
}

}  // namespace

awaitable<Snapshot> create(SnapshotRequest request) {
    // The job owns the request, so it does not depend on the caller's copy while it runs on
    // another thread.
    auto job = [request = std::move(request)] { return create_blocking(request); };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

std::uint64_t saves_size_at_blocking(const Installation& installation) {
    try {
        return paths::dir_size(installation.game_directory_path() / "saves");
    } catch (const std::exception&) {
        return 0;  // an id that cannot be a folder has no saves
    }
}

std::uint64_t saves_size_blocking(std::string_view installation_id) {
    const auto found = get_installation(installation_id);
    // An unknown installation counts as 0 bytes, like one whose size cannot be read.
    return found ? saves_size_at_blocking(*found) : 0;
}

awaitable<std::uint64_t> saves_size(std::string installation_id) {
    auto job = [id = std::move(installation_id)] { return saves_size_blocking(id); };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

// A missing or invalid manifest is logged and gives nothing, so one broken snapshot does not spoil
// the list of the others.
std::optional<Snapshot> read_manifest(const fs::path& dir) {
    const fs::path path = dir / "manifest.json";
    const auto text = paths::try_read_file(path);
    if (!text) {
        logger()->warn("Skipping snapshot {}: its manifest cannot be read", text::quoted(dir));
        return std::nullopt;
    }
    try {
        return json::from_text<Snapshot>(*text);
    } catch (const std::exception& e) {
        logger()->warn("Skipping snapshot {}: its manifest is invalid: {}", text::quoted(dir), e.what());
        return std::nullopt;
    }
}

std::vector<Snapshot> list_blocking(std::string_view installation_id) {
    std::vector<Snapshot> out;
    std::error_code ec;
    // An installation that has no snapshot folder yet sets `ec`, the loop does not run and the
    // list is empty.
    for (fs::directory_iterator it(installation_root(installation_id), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // "pending.json" and other files beside the snapshots are none.
        if (!it->is_directory(type_ec)) continue;
        if (auto s = read_manifest(it->path())) out.push_back(std::move(*s));
    }
    // Newest first. Snapshots with equal times keep the order in which the folder was read, which
    // is not specified.
    std::stable_sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) { return a.created_at > b.created_at; });
    return out;
}

awaitable<std::vector<Snapshot>> list(std::string installation_id) {
    auto job = [id = std::move(installation_id)] { return list_blocking(id); };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

// Gives the game directories of the other registered installations. An empty result can also mean
// that the registry was not available, so it does not prove that there are no siblings.
std::vector<fs::path> sibling_game_dirs(std::string_view installation_id) {
    std::vector<fs::path> out;
    // Stays locked during the loop, since the installations are read in place.
    auto registry = lock_registry();
    if (!registry) return out;
    for (const auto& i : (*registry)->installations) {
        if (i.id == installation_id) continue;
        try {
            out.push_back(i.game_directory_path());
        } catch (const std::exception&) {
            // An id that cannot be a folder has no game directory to offer.
        }
    }
    return out;
}

}  // namespace wrenfold::installation::snapshot
