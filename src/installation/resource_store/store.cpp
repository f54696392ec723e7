/*
 * Opens resource stores, holds each index in memory and writes it back to index.json. opened_store
 * hands out one shared Store per root; open_locked takes the root's file lock before it reads the
 * index, and the Store holds that lock until it is destroyed. Index changes reach the disk at once
 * through write_through, or later through flush when dirty is set. Neither writes a degraded
 * index. When an unusable file was set aside, rebuild_index recovers blobs and pins from disk in
 * the background and ends the degraded state. The registry functions supply the roots to visit.
 */
#include "installation/resource_store/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "installation/resource_store/placement.hpp"
#include "platform/document/document.hpp"
#include "platform/json/integer.hpp"
#include "platform/json/stream.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/task.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"

namespace wrenfold::installation::resource_store {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// STORES: every root opened in this run, by component form; never shrinks.
sync::Guarded<std::map<fs::path, std::shared_ptr<Store>>>& stores() {
    static sync::Guarded<std::map<fs::path, std::shared_ptr<Store>>> map;
    return map;
}

// Serialises this process's load-change-save of "store-roots.json".
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

// The extension may hold dots itself: index.json with "json.corrupt-5" becomes
// index.json.corrupt-5.
fs::path with_extension(fs::path p, std::string_view ext) {
    p.replace_extension(std::string(ext));
    return p;
}

// The one value rebuild_index needs from a manifest entry: the digest to pin.
struct RebuiltEntry {
    std::string sha1;
    static constexpr std::string_view json_name = "RebuiltEntry";
    static constexpr auto json_fields() { return std::tuple{json::field<&RebuiltEntry::sha1>("sha1").required()}; }
};

// A manifest that does not decode into this is passed over by rebuild_index and adds no pins.
struct RebuiltManifest {
    std::vector<RebuiltEntry> mod_manifest;
    static constexpr std::string_view json_name = "RebuiltManifest";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&RebuiltManifest::mod_manifest>("mod_manifest").required()};
    }
};

// The index of a root and whether it is degraded; `rebuild` when it was set aside.
struct ReadIndex {
    StoreIndex index;
    bool degraded = false;
    bool rebuild = false;
};

// An index of a later version is left as it is, however it reads.
ReadIndex later_version(const fs::path& path, std::string_view version) {
    logger()->error("Store index {} was written at version {}; refusing to touch it", text::quoted(path), version);
    ReadIndex out;
    // Degraded without `rebuild`: write_through and flush then leave the newer file alone, and no
    // rebuild is started that would replace it.
    out.degraded = true;
    return out;
}

// Judges an index that did not decode as it was read, from its whole text
// and tree: a later version is refused untouched, anything else is set aside.
ReadIndex judge_whole(const fs::path& path) {
    ReadIndex out;
    const auto text = paths::try_read_file(path);
    if (!text) return out;
    json::Value doc;
    try {
        doc = json::parse(*text);
    } catch (const json::Error& e) {
        quarantine_index(path, e.what());
        // The store stays degraded until rebuild_index has filled it again, so the empty index
        // made here is not written in the meantime.
        out.degraded = out.rebuild = true;
        return out;
    }
    // A later version, however large, is refused; any other is the record reader's to judge.
    if (const json::Value* v = doc.is_object() ? doc.find("version") : nullptr;
        v && v->is_integral() && !v->number_text().starts_with('-')) {
        // Judged from the number's text, because a version too large for the record's 32-bit field
        // would fail to decode and be set aside as corrupt. Version 3 is refused here, as is a
        // number for which parse_integer gives no value; 2 goes on to the record reader.
        const auto version = json::parse_integer(v->number_text());
        if (!version || version->magnitude > kIndexVersion) return later_version(path, v->number_text());
    }
    try {
        out.index = json::read<StoreIndex>(doc);
    } catch (const json::Error& e) {
        quarantine_index(path, e.what());
        out.degraded = out.rebuild = true;
    }
    return out;
}

// The index of a store of 100,000 blobs is tens of megabytes of text whose
// tree would take several times that: it is decoded as it is read, and only a
// document that does not decode is read whole to be judged.
ReadIndex read_index(const fs::path& root) {
    const fs::path path = root / "index.json";
    ReadIndex out;
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return out;
    const int fd = file.get();
    try {
        // The stream pulls chunks from the descriptor on demand, so the whole text is not held in
        // memory.
        json::Stream s([fd](char* chunk, std::size_t size) { return paths::read_chunk(fd, chunk, size); });
        out.index = json::stream_read_record<StoreIndex>(s, {});
        // A complete record followed by more text is not a valid document; it goes to judge_whole
        // like any other refusal.
        if (s.next() != json::Stream::Token::End) throw json::Stream::Refused("trailing content");
    } catch (const paths::ReadError& e) {
        // A failed read says nothing about the content, so the file is neither set aside nor
        // rebuilt.
        logger()->error("Store index {} cannot be read ({}); leaving it untouched", text::quoted(path), e.what());
        // A fresh result, because out.index may already be filled when the read for trailing
        // content fails.
        ReadIndex unread;
        unread.degraded = true;
        return unread;
    } catch (const json::Stream::Refused&) {
        return judge_whole(path);
    } catch (const json::Error&) {
        return judge_whole(path);
    }
    // A later version can still decode as this record, so the number is checked after a successful
    // read too.
    if (out.index.version > kIndexVersion) return later_version(path, std::to_string(out.index.version));
    return out;
}

// The index as the codec writes it (the tests hold the two alike), handed
// to `append` in pieces of about 1 MiB as it is encoded: the text of a store
// of 100,000 blobs is tens of megabytes, and its three big maps go entry by
// entry instead of whole. The first errno of `append`, or 0.
int write_index_in_pieces(const StoreIndex& index, const paths::AppendPiece& append) {
    constexpr std::size_t kPiece = 1 << 20;
    std::string piece;
    int failed = 0;
    // Hands `piece` on once it has reached 1 MiB, or whatever its size when `last` is set. After
    // the first failure `append` is not called again, but the piece is still cleared, so memory
    // stays bounded while the remaining entries are encoded.
    const auto hand_out = [&](bool last) {
        if (!last && piece.size() < kPiece) return;
        if (failed == 0) failed = append(piece);
        piece.clear();
    };
    const auto map = [&](std::string_view name, const auto& entries) {
        // The leading comma relies on the version having been written first.
        piece += fmt::format(",\"{}\":{{", name);
        bool first = true;
        for (const auto& [key, value] : entries) {
            if (!first) piece += ',';
            first = false;
            piece += json::to_text(key);
            piece += ':';
            piece += json::to_text(value);
            hand_out(false);
        }
        piece += '}';
    };
    // The extra eighth (1,179,648 bytes in all) leaves room for the entry that crosses the 1 MiB
    // mark, usually without a reallocation.
    piece.reserve(kPiece + kPiece / 8);
    // The fields follow the order of StoreIndex::json_fields; a field added there has to be added
    // here as well, or it is not saved.
    piece += "{\"version\":" + json::to_text(index.version);
    map("resources", index.resources);
    map("uris", index.uris);
    map("snapshots", index.snapshots);
    json::Writer pins, migrated;
    PinsCodec::write(pins, index.pins);
    DigestSetCodec::write(migrated, index.migrated);
    // Pins and migration marks are encoded whole, not entry by entry, and go out with the last
    // piece.
    piece += ",\"pins\":" + pins.text() + ",\"migrated\":" + migrated.text() + "}";
    hand_out(true);
    return failed;
}

// Takes the pointer by value: the coroutine and its job share ownership, so the store outlives a
// rebuild running on the blocking thread.
awaitable<void> run_rebuild(std::shared_ptr<Store> store) {
    auto job = [store] { rebuild_index(*store); };  // a named local: g++ 12 destroys co_await temporaries twice
    co_await runtime::spawn_blocking(std::move(job));
}

// Creates the root if needed and throws StoreError on failure. flock belongs to the open file, not
// to the process, so a second call for a root this process already holds also fails with
// HeldByOtherProcess; opened_store avoids that by keeping the first Store.
std::shared_ptr<Store> open_locked(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw StoreError::io(IoError(ec, text::os_error(ec)));
    const fs::path lock_path = root / "index.lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw StoreError::io(IoError(std::error_code(errno, std::system_category()), text::last_os_error()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) throw StoreError::held_by_other_process(root);
        throw StoreError::io(IoError(std::error_code(err, std::system_category()), text::os_error(err)));
    }
    // Read only once the lock is held, so that no other process using this lock can be writing the
    // index meanwhile.
    auto read = read_index(root);
    // The descriptor passes to the Store, which closes it in its destructor.
    auto store = std::make_shared<Store>(root, std::move(read.index), fd, read.degraded);
    // The caller gets the store at once, still degraded; the rebuild runs detached and a failure
    // in it is only logged.
    if (read.rebuild) runtime::spawn(run_rebuild(store)).detach("installation::resource_store", "Store index rebuild failed: {}");
    return store;
}

}  // namespace

Store::Store(fs::path root_, StoreIndex index_, int lock_fd, bool degraded_)
    : root(std::move(root_)), index(std::move(index_)), degraded(degraded_), lock_fd_(lock_fd) {}

Store::~Store() {
    // Closing the descriptor gives up the flock, after which another process can open this root.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Store::persist(const fs::path& root, const StoreIndex& index) {
    // The root may have been deleted since the store was opened.
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw IoError(ec, fmt::format("{}: {}", text::display(root), text::os_error(ec)));
    const auto produce = [&index](const paths::AppendPiece& append) { return write_index_in_pieces(index, append); };
    const fs::path path = root / "index.json";
    int rc = 0;
    try {
        rc = paths::write_atomically_with(path, produce, paths::temp_beside(path), 0666);
    } catch (const json::Error& e) {
        // An encoding failure leaves as an IoError like the others, with "invalid argument" as its
        // code.
        throw IoError(std::make_error_code(std::errc::invalid_argument), e.what());
    }
    if (rc != 0) throw_os_error(rc, path);
}

// `locked` is this store's index and the caller holds its lock across the call; otherwise a change
// made during the write could have its dirty flag cleared without being saved. Write errors are
// logged, not thrown.
void Store::write_through(const StoreIndex& locked) {
    if (degraded.load()) return;
    try {
        persist(root, locked);
        dirty.store(false);
    } catch (const std::exception& e) {
        logger()->error("Failed to write store index in {}: {}", text::quoted(root), e.what());
    }
}

void Store::flush() {
    // Cleared before the lock is taken: a change that sets the flag from here on leaves it set, at
    // worst causing one more write.
    if (!dirty.exchange(false)) return;
    const auto locked = index.lock();
    // Checked under the index lock, since rebuild_index swaps in its result and clears `degraded`
    // while holding it.
    if (degraded.load()) return;
    try {
        persist(root, *locked);
    } catch (const std::exception& e) {
        // Set again so that the next flush retries.
        dirty.store(true);
        logger()->error("Failed to flush store index in {}: {}", text::quoted(root), e.what());
    }
}

// The map stays locked while a root is opened, so two threads cannot both open it and have the
// second fail on the first one's flock. A failure is logged and not remembered: the caller gets
// null and the next call tries again.
std::shared_ptr<Store> opened_store(const fs::path& root) {
    const auto opened = stores().lock();
    // Spellings such as /g/.store/ and /g/./.store share one key and so one Store.
    const fs::path key = component_form(root);
    if (auto it = opened->find(key); it != opened->end()) return it->second;
    try {
        auto store = open_locked(root);
        opened->emplace(key, store);
        return store;
    } catch (const StoreError& e) {
        logger()->error("Failed to open resource store at {}: {}", text::quoted(root), e.what());
        return nullptr;
    }
}

// opened_store logs its error and returns null, so the root is opened a second time to obtain the
// exception itself. Null means that one of the two attempts succeeded.
std::exception_ptr store_open_failure(const fs::path& root) {
    if (opened_store(root)) return nullptr;
    try {
        (void)open_locked(root);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void quarantine_index(const fs::path& index_path, const std::string& reason) {
    // The time in the name keeps files set aside earlier from being replaced.
    const fs::path target = with_extension(index_path, fmt::format("json.corrupt-{}", now_nanos()));
    std::error_code ec;
    fs::rename(index_path, target, ec);
    if (ec)
        logger()->error("Store index {} is unusable ({}) and was not kept: {}", text::quoted(index_path), reason,
                        text::os_error(ec));
    else
        logger()->error("Store index {} is unusable ({}); kept at {}", text::quoted(index_path), reason,
                        text::quoted(target));
}

void rebuild_index(Store& store) {
    StoreIndex rebuilt;
    for (Domain d : kDomains)
        for_each_blob(store.root / domain_name(d), [&](int, std::string_view raw, const struct stat& st) {
            std::string name = text::lossy_utf8(raw);
            // A blob's file name is its digest. The original file name and origin cannot be learnt
            // from disk, so the digest stands in for the name and the optional fields stay empty.
            rebuilt.resources[name] = ResourceMeta{d, static_cast<std::uint64_t>(st.st_size), name, {}, {}, {}, {}, {}};
        });

    std::error_code ec;
    const fs::path area = config::folders::FILE_UTIL->launcher_dir / "snapshots";
    // The error_code forms end a loop on a failure instead of throwing; `inner` is separate so
    // that one unreadable folder does not end the outer walk.
    for (fs::directory_iterator a(area, ec), end; !ec && a != end; a.increment(ec)) {
        std::error_code inner;
        for (fs::directory_iterator b(a->path(), inner); !inner && b != end; b.increment(inner)) {
            const auto text = paths::try_read_file(b->path() / "manifest.json");
            if (!text) continue;
            RebuiltManifest manifest;
            try {
                manifest = json::from_text<RebuiltManifest>(*text);
            } catch (const json::Error&) {
                continue;
            }
            // Tested before the pin set is created, so that an empty manifest leaves no empty set
            // behind.
            if (manifest.mod_manifest.empty()) continue;
            // Folders alpha/s1 give the key "snapshot:alpha:s1".
            auto& pins = rebuilt.pins[fmt::format("snapshot:{}:{}", text::display(a->path().filename()),
                                                  text::display(b->path().filename()))];
            for (auto& e : manifest.mod_manifest) pins.insert(std::move(e.sha1));
        }
    }

    // Held from the merge to the write, so no change can fall between them. For a digest known to
    // both, the live record replaces the scanned one, which lacks the real name and source.
    const auto index = store.index.lock();
    // Placements and pins made while the rebuild ran are kept.
    for (auto& [digest, meta] : index->resources) rebuilt.resources[digest] = std::move(meta);
    // A union: digests found in the manifests and digests pinned during the scan are both kept.
    for (auto& [key, set] : index->pins) rebuilt.pins[key].merge(set);
    *index = std::move(rebuilt);
    // Must come before write_through, which returns without writing while the store is degraded.
    store.degraded.store(false);
    store.write_through(*index);
}

void flush_all_stores() {
    for (const auto& store : known_open_stores()) store->flush();
}

// Read from the settings on each call, so a changed installation folder changes the primary root.
// The inner block releases the settings before the path is built.
fs::path primary_store_root() {
    fs::path installations;
    {
        auto settings = config::common_config::COMMON_CONFIG->lock();
        installations = settings->get_installation_dir();
    }
    return installations / ".store";
}

std::vector<fs::path> known_store_roots() {
    return known_store_roots(primary_store_root());
}

// The primary comes first and is listed even when it does not exist on disk; the registered roots
// follow in their order. The registry is loaded anew on each call, and roots that are not
// directories are pruned from it.
std::vector<fs::path> known_store_roots(const fs::path& primary) {
    std::vector<fs::path> out{primary};
    std::lock_guard lock(registry_mutex());
    auto registry = document::load<StoreRegistry>();
    std::vector<fs::path> kept;
    bool dropped = false;
    for (auto& root : registry.roots) {
        std::error_code ec;
        if (fs::is_directory(root, ec)) {
            kept.push_back(root);
        } else {
            dropped = true;
            logger()->info("Dropping resource store {}: the directory is gone", text::quoted(root));
        }
    }
    if (dropped) {
        registry.roots = kept;
        try {
            document::save(registry);
        } catch (const std::exception& e) {
            // The pruned list is returned all the same, and the next call tries to prune again.
            logger()->error("Failed to prune the resource store registry: {}", e.what());
        }
    }
    out.insert(out.end(), kept.begin(), kept.end());
    return out;
}

// Appends `root` to the registry; false (logged) when it cannot be saved.
bool register_store_root(const fs::path& root) {
    // Held from load to save, so that a registration and a prune in this process cannot overwrite
    // each other's change.
    std::lock_guard lock(registry_mutex());
    auto registry = document::load<StoreRegistry>();
    registry.roots.push_back(root);
    try {
        document::save(registry);
        return true;
    } catch (const std::exception& e) {
        logger()->error("Failed to register resource store {}: {}", text::quoted(root), e.what());
        return false;
    }
}

// Opening a store creates its folder, so this brings a missing primary root into being;
// existing_open_stores does not. Roots that fail to open are left out.
std::vector<std::shared_ptr<Store>> known_open_stores() {
    std::vector<std::shared_ptr<Store>> out;
    for (const auto& root : known_store_roots())
        if (auto s = opened_store(root)) out.push_back(std::move(s));
    return out;
}

std::vector<std::shared_ptr<Store>> existing_open_stores() {
    std::vector<std::shared_ptr<Store>> out;
    for (const auto& root : known_store_roots()) {
        std::error_code ec;
        // Skipped before opened_store, which would create the folder.
        if (!fs::is_directory(root, ec)) continue;
        if (auto s = opened_store(root)) out.push_back(std::move(s));
    }
    return out;
}

// Walks domain_dir/fan-out folder/blob. A domain folder that cannot be opened counts as having no
// blobs. `folder_fd` and `name` are valid only during the callback, so a callback that keeps the
// name must copy it.
void for_each_blob(const fs::path& domain_dir,
                   const std::function<void(int folder_fd, std::string_view name, const struct stat& st)>& on_blob) {
    DIR* top = ::opendir(domain_dir.c_str());
    if (!top) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> top_guard(top, &::closedir);
    while (const dirent* fan = ::readdir(top)) {
        const std::string_view fan_name = fan->d_name;
        // Only entries known to be plain files are dropped here; some file systems report no type,
        // and for those O_DIRECTORY below makes the open fail on anything but a folder.
        if (fan_name == "." || fan_name == ".." || fan->d_type == DT_REG) continue;
        const int fd = ::openat(::dirfd(top), fan->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        // On success the stream owns the descriptor and closedir closes it; only the failure path
        // closes it by hand.
        DIR* folder = ::fdopendir(fd);
        if (!folder) {
            ::close(fd);
            continue;
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> guard(folder, &::closedir);
        while (const dirent* e = ::readdir(folder)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == ".." || is_store_temporary(name)) continue;  // not a blob yet
            if (e->d_type == DT_DIR) continue;
            struct stat st{};
            // Flag 0 follows links, so a link to a regular file counts, with its target's size. A
            // file that vanished since readdir is skipped.
            if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            on_blob(fd, name, st);
        }
    }
}

// Looks on disk only: no store is opened and no index is consulted. The primary root is tried
// first, and a root whose check fails counts as not having the blob.
std::optional<fs::path> find_stored_blob(Domain domain, std::string_view digest) {
    for (const auto& root : known_store_roots()) {
        fs::path blob = store_path_in(root, domain, digest);
        std::error_code ec;
        if (fs::is_regular_file(blob, ec)) return blob;
    }
    return std::nullopt;
}

}  // namespace wrenfold::installation::resource_store
