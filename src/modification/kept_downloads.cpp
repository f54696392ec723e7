#include "modification/kept_downloads.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/folders.hpp"
#include "installation/resource_store/placement.hpp"
#include "platform/digest/digest.hpp"
#include "platform/download/part_file.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace wrenfold::modification::content::kept {

namespace fs = std::filesystem;

namespace {

// A copy being written: renamed to its key once whole.
constexpr std::string_view kCopyPrefix = ".copy-";

auto logger() {
    return log::get("modification::kept");
}

std::optional<digest::Algorithm> algorithm_of(std::string_view digest) {
    if (digest::normalize_hex(digest::Algorithm::Sha1, digest)) return digest::Algorithm::Sha1;
    if (digest::normalize_hex(digest::Algorithm::Sha512, digest)) return digest::Algorithm::Sha512;
    return std::nullopt;
}

// About when this process started: a copy changed before it is no writer's of this run.
const auto kLoaded = std::chrono::system_clock::now();

// The least time between two syncs of a Batch.
constexpr std::chrono::seconds kSyncEvery{1};

// A copy younger than this may be one whose writer has made it and not yet locked it.
constexpr std::chrono::minutes kCopyGrace{1};

// A copy of `path` named `key` in `folder`, for a folder on another file
// system. It is locked while it is written: the sweep takes only copies
// nobody holds.
void copy_in(const fs::path& folder, const fs::path& path, const std::string& key) {
    std::string temp = (folder / (std::string(kCopyPrefix) + "XXXXXX")).native();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return;
    (void)::flock(fd, LOCK_EX);
    std::error_code ec;
    fs::copy_file(path, temp, fs::copy_options::overwrite_existing, ec);
    if (ec || ::rename(temp.c_str(), (folder / key).c_str()) != 0) ::unlink(temp.c_str());
    ::close(fd);
}

std::chrono::system_clock::time_point changed_at(const struct stat& st) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

// Whether the copy at `path` was cut short: nobody holds it, and it was
// changed before this run or long enough ago that its writer would hold it.
bool abandoned_copy(const fs::path& path, std::chrono::system_clock::time_point now) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool gone = false;
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        gone = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
               (changed_at(st) < kLoaded || now - changed_at(st) >= kCopyGrace);
    } else if (errno != EWOULDBLOCK) {
        // No locks on this file system: only the age tells.
        gone = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - changed_at(st) >= kMaxAge;
    }
    ::close(fd);
    return gone;
}

// Notes that `folder` is swept now; with `only_if_due`, false (and nothing
// noted) when this process swept it within kSweepEvery.
bool note_sweep(const fs::path& folder, bool only_if_due) {
    static std::mutex mutex;
    static std::map<fs::path, std::chrono::steady_clock::time_point> swept;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    const auto it = swept.find(folder);
    if (only_if_due && it != swept.end() && now - it->second < kSweepEvery) return false;
    swept[folder] = now;
    return true;
}

void sweep_now(const fs::path& folder, std::chrono::system_clock::time_point now);

void sweep_when_due(const fs::path& folder) {
    if (note_sweep(folder, true)) sweep_now(folder, std::chrono::system_clock::now());
}

}  // namespace

fs::path default_folder() {
    return config::folders::FILE_UTIL->launcher_dir / "cache" / "kept-downloads";
}

std::optional<std::string> key_of(std::string_view digest) {
    const auto algorithm = algorithm_of(digest);
    if (!algorithm) return std::nullopt;
    return digest::normalize_hex(*algorithm, digest);
}

namespace {

enum class Linked { Yes, No, OtherDisk };

// Names the file at `path` `key` in `folder` with a link (a name there already stays).
Linked link_in(const fs::path& folder, const fs::path& path, const std::string& key,
               bool make_folder = true) {
    if (make_folder) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return Linked::No;
    }
    sweep_when_due(folder);
    if (::link(path.c_str(), (folder / key).c_str()) == 0 || errno == EEXIST) return Linked::Yes;
    return errno == EXDEV ? Linked::OtherDisk : Linked::No;
}

bool copied_in(const fs::path& folder, const fs::path& path, const std::string& key) {
    copy_in(folder, path, key);
    return ::access((folder / key).c_str(), F_OK) == 0;
}

}  // namespace

bool keep(const fs::path& folder, const fs::path& path, std::string_view digest) {
    const auto key = key_of(digest);
    if (!key) return false;
    switch (link_in(folder, path, *key)) {
        case Linked::Yes:
            return true;
        case Linked::No:
            return false;
        case Linked::OtherDisk:
            return copied_in(folder, path, *key);
    }
    return false;
}

bool take(const fs::path& folder, std::string_view digest, std::uint64_t size, const fs::path& dest,
          std::optional<installation::resource_store::Domain> domain, const paths::FolderBelow* below) {
    const auto key = key_of(digest);
    if (!key) return false;
    sweep_when_due(folder);
    const fs::path kept = folder / *key;
    struct stat st {};
    if (::stat(kept.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    try {
        if ((size != 0 && static_cast<std::uint64_t>(st.st_size) != size) ||
            digest::hash_file_hex(*algorithm_of(*key), kept) != *key) {
            logger()->warn("Dropped the kept file {}: it is not the file of its digest", text::quoted(kept));
            // Kept as a link to what was placed: with the store on, its blob was changed too.
            installation::resource_store::distrust(kept, *key);
            ::unlink(kept.c_str());
            return false;
        }
        namespace store = installation::resource_store;
        if (below)
            store::place_below(*below, store::PlacementSource::from_path(kept), dest, domain);
        else
            store::place(kept, dest, domain);
    } catch (const std::exception& e) {
        logger()->warn("Could not place the kept file {} at {}: {}", text::quoted(kept), text::quoted(dest),
                       e.what());
        return false;
    }
    // The name stays: a try cut short after this takes it again.
    return true;
}

void let_go(const fs::path& folder, std::string_view digest) {
    if (const auto key = key_of(digest)) ::unlink((folder / *key).c_str());
}

void let_go_later(fs::path folder, std::vector<std::string> digests) {
    if (digests.empty()) return;
    try {
        std::thread([folder = std::move(folder), digests = std::move(digests)] {
            for (const std::string& digest : digests) let_go(folder, digest);
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the sweep takes them in time.
    }
}

void sweep(const fs::path& folder, std::chrono::system_clock::time_point now) {
    (void)note_sweep(folder, false);
    sweep_now(folder, now);
}

namespace {

void sweep_now(const fs::path& folder, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    struct Alone {
        std::chrono::system_clock::time_point kept_at;
        std::uint64_t bytes;
        fs::path path;
    };
    std::vector<Alone> alone;
    std::uint64_t alone_bytes = 0;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().native();
        // Only names this file gives: nothing else is the launcher's to remove.
        if (name.starts_with(kCopyPrefix)) {
            if (abandoned_copy(entry.path(), now)) ::unlink(entry.path().c_str());
            continue;
        }
        if (key_of(name) != name) continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // ctime: when the file was kept or last placed (a link changes it), not when it was written.
        const auto kept_at = changed_at(st);
        if (now - kept_at >= kMaxAge) {
            ::unlink(entry.path().c_str());
            continue;
        }
        // A file linked from elsewhere too costs no space of its own here.
        if (st.st_nlink != 1) continue;
        alone.push_back({kept_at, static_cast<std::uint64_t>(st.st_size), entry.path()});
        alone_bytes += static_cast<std::uint64_t>(st.st_size);
    }
    if (alone_bytes <= kMaxBytes) return;
    std::sort(alone.begin(), alone.end(),
              [](const Alone& a, const Alone& b) { return a.kept_at < b.kept_at; });
    for (const Alone& a : alone) {
        if (alone_bytes <= kMaxBytes) break;
        if (::unlink(a.path.c_str()) == 0) alone_bytes -= a.bytes;
    }
}

}  // namespace

namespace {

struct Syncing {
    fs::path folder;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t unsynced = 0;  // names made since the last sync began
    // Files to copy in (the folder is on another disk): not on the caller's thread.
    std::vector<std::pair<fs::path, std::string>> copies;
    bool due = false;
    bool stop = false;
    bool syncer = false;  // the syncing thread runs
    bool folder_made = false;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

// Failures are only told by settle(): the syncing thread may outlive the logger.
std::optional<std::string> sync_folder(const fs::path& folder) {
    try {
        download::sync_file_systems(std::span<const fs::path>(&folder, 1));
        return std::nullopt;
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Copies in what waits to be copied; true when any was. Called and left with `held` locked.
bool copy_waiting(Syncing& state, std::unique_lock<std::mutex>& held) {
    if (state.copies.empty()) return false;
    auto copies = std::move(state.copies);
    state.copies.clear();
    held.unlock();
    for (const auto& [path, key] : copies) (void)copied_in(state.folder, path, key);
    held.lock();
    state.unsynced += copies.size();
    if (state.unsynced >= kGroup) state.due = true;
    return true;
}

void run_syncer(const std::shared_ptr<Syncing>& state) {
    std::unique_lock held(state->mutex);
    // A batch that ends within its first second is synced by its owner, once.
    std::chrono::steady_clock::time_point last = state->began;
    for (;;) {
        state->changed.wait(held, [&] { return state->due || state->stop || !state->copies.empty(); });
        // The batch's end: its owner settles what matters (a failure), or the pack's lock syncs it all.
        if (state->stop) return;
        if (copy_waiting(*state, held) || !state->due) continue;
        // At most one sync a second: a long list of small files is not held to its disk's commits.
        if (state->changed.wait_until(held, last + kSyncEvery, [&] { return state->stop; })) return;
        last = std::chrono::steady_clock::now();
        state->due = false;
        state->unsynced = 0;
        held.unlock();
        (void)sync_folder(state->folder);
        held.lock();
    }
}

}  // namespace

struct Batch::State : Syncing {};

Batch::Batch(fs::path folder) : state_(std::make_shared<State>()) {
    state_->folder = std::move(folder);
}

Batch::~Batch() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->changed.notify_all();
}

void Batch::keep(const fs::path& path, std::string_view digest) {
    const auto key = key_of(digest);
    if (!key) return;
    // The folder is made once a batch (a pack's thousands of files ask nothing more of it).
    bool made;
    {
        std::lock_guard lock(state_->mutex);
        made = state_->folder_made;
    }
    const Linked linked = link_in(state_->folder, path, *key, !made);
    if (linked == Linked::No) return;
    std::unique_lock lock(state_->mutex);
    state_->folder_made = true;
    if (linked == Linked::OtherDisk) {
        state_->copies.emplace_back(path, *key);
    } else if (++state_->unsynced < kGroup || state_->due) {
        return;
    } else {
        state_->due = true;
    }
    if (state_->syncer) {
        lock.unlock();
        state_->changed.notify_all();
        return;
    }
    // Its own thread: the caller is a transfer thread, which must not wait for the disk.
    try {
        std::thread([state = std::shared_ptr<Syncing>(state_)] { run_syncer(state); }).detach();
        state_->syncer = true;
    } catch (const std::system_error&) {
        // No thread: these wait for settle().
        state_->due = false;
    }
}

void Batch::settle() {
    {
        std::unique_lock lock(state_->mutex);
        (void)copy_waiting(*state_, lock);
        state_->unsynced = 0;
        state_->due = false;
    }
    if (const auto failed = sync_folder(state_->folder))
        logger()->warn("Could not make the kept downloads durable: {}", *failed);
}

}  // namespace wrenfold::modification::content::kept
