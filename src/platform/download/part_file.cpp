#include "platform/download/part_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <cstdint>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "platform/download/destination.hpp"
#include "platform/download/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/beneath.hpp"
#include "platform/text.hpp"

namespace wrenfold::download {

namespace fs = std::filesystem;

namespace {

// A name taken by someone else is only retried a few times: more collisions
// than that mean something else is going on.
constexpr int kNameAttempts = 8;

// Writeback of a download starts once this much has been written since it
// last started: large enough for few calls, small enough that the sync at
// the end finds only the tail still dirty.
constexpr std::uint64_t kWritebackStep = std::uint64_t{2} << 20;

// The HTTP layer hands a body over in 16 KiB pieces; a write per piece costs
// more than the copy into a buffer of this size.
constexpr std::size_t kGather = std::size_t{256} << 10;

DownloadError file_error(std::string_view what, const fs::path& path, int code) {
    // The text keeps the system's error number beside its words.
    return DownloadError(DownloadError::Kind::File,
                         fmt::format("{} {}: {}", what, text::quoted(path), text::os_error(code)),
                         os_failure(what, path, code));
}

// The process id and a random word drawn once per process, each as eight
// hex digits: what a later start compares with the marks of earlier runs.
const std::string& identity() {
    static const std::string word = [] {
        std::uint32_t random = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1)
            random = static_cast<std::uint32_t>(::getpid() * 0x9E3779B9u);
        // Asked once: a child of this process execs at once and makes no part files.
        return fmt::format("{:08x}{:08x}", static_cast<std::uint32_t>(::getpid()), random);
    }();
    return word;
}

std::atomic<void (*)()> g_part_file_gate{nullptr};

// Whether no other process sweeps this one's part files (part_files_unshared).
std::atomic<bool> g_unshared{false};

// A name unique to this process and call: its identity and a counter. The
// file is opened with O_EXCL and O_NOFOLLOW, so uniqueness only spares
// retries; nothing relies on the name being unguessable.
std::string unique_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format("{}{:x}", identity(), counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

std::optional<mode_t> process_umask() {
    // Read, not set: umask(2) changes it for every thread at once.
    static const std::optional<mode_t> mask = []() -> std::optional<mode_t> {
        // A proc file tells no size: read in pieces, a few KiB at most.
        const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::string status;
        char buffer[4096];
        for (ssize_t n; status.size() < (64 << 10) && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            status.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        const auto at = status.find("\nUmask:");
        if (at == std::string::npos) return std::nullopt;
        const char* p = status.c_str() + at + 7;
        while (*p == ' ' || *p == '\t') ++p;
        char* end = nullptr;
        const unsigned long value = std::strtoul(p, &end, 8);
        if (end == p || value > 0777) return std::nullopt;
        return static_cast<mode_t>(value);
    }();
    return mask;
}

PartFile::PartFile(fs::path destination, bool folder_exists, mode_t mode, const paths::FolderBelow* below)
    : destination_(std::move(destination)), below_(below), mode_(mode) {
    if (const auto wait = g_part_file_gate.load(std::memory_order_acquire)) wait();
    const fs::path folder = destination_.parent_path();
    if (!below && !folder.empty() && !folder_exists) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw file_error("cannot create the folder", folder, ec.value());
    }
    // With `below` a missing folder is made through it, once.
    bool folder_made = below ? false : !folder_exists;
    // Readable too: a body that came in parts is read back to be checked.
    constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0;; ++attempt) {
        const std::string name = "." + destination_.filename().string() + ".part-" + unique_suffix();
        fs::path candidate = folder / name;
        if (below) {
            // Made from the root, the folder's way checked anew; renamed and
            // removed through the folder held for the batch.
            fd_ = below->create_file(name, O_RDWR | O_CLOEXEC, mode_);
            if (fd_ == -ENOENT && !folder_made) {
                folder_made = true;
                (void)held_folder(*below);
                continue;
            }
            if (fd_ >= 0) {
                path_ = std::move(candidate);
                try {
                    folder_fd_ = held_folder(*below);
                } catch (...) {
                    // The part file cannot be taken away without its folder: a later start's sweep takes it.
                    ::close(fd_);
                    fd_ = -1;
                    path_.clear();
                    throw;
                }
            }
        } else {
            fd_ = ::open(candidate.c_str(), kFlags, mode_);
            if (fd_ < 0) fd_ = -errno;
            if (fd_ >= 0) path_ = std::move(candidate);
        }
        if (fd_ >= 0) {
            // Held while it is written: the sweep of a later start leaves it.
            if (!g_unshared.load(std::memory_order_relaxed)) (void)::flock(fd_, LOCK_EX | LOCK_NB);
            return;
        }
        const int code = -fd_;
        fd_ = -1;
        if (below && (code == ELOOP || code == EXDEV || code == ENOTDIR))
            throw file_error("refusing to write through a link or a file on the way to the folder", folder, code);
        // A folder that should be there and is not is made once, not looked at for every file.
        if (code == ENOENT && !folder_made && !folder.empty()) {
            folder_made = true;
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) throw file_error("cannot create the folder", folder, ec.value());
            continue;
        }
        if (code != EEXIST || attempt + 1 == kNameAttempts)
            throw file_error("cannot create the download file", candidate, code);
    }
}

int PartFile::held_folder(const paths::FolderBelow& below) {
    const fs::path& folder = below.folder();
    const int fd = below.held();
    if (fd >= 0) return fd;
    // A link on the way (or a way out) is refused as such, whatever the kernel calls it.
    if (fd == -ELOOP || fd == -EXDEV || fd == -ENOTDIR)
        throw file_error("refusing to write through a link or a file on the way to the folder", folder, -fd);
    throw file_error("cannot create the folder", folder, -fd);
}

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !path_.empty()) {
        if (folder_fd_ < 0) {
            ::unlink(path_.c_str());
        } else if (::unlinkat(folder_fd_, path_.filename().c_str(), 0) != 0 && errno == ENOENT && below_) {
            // Made in a folder swapped in since the batch opened its own.
            if (const int folder = below_->open(false); folder >= 0) {
                ::unlinkat(folder, path_.filename().c_str(), 0);
                ::close(folder);
            }
        }
    }
}

void PartFile::write(std::string_view bytes) {
    if (pending_.size() + bytes.size() <= kGather) {
        if (pending_.capacity() < kGather) pending_.reserve(kGather);
        pending_.append(bytes);
        if (pending_.size() == kGather) flush();
        return;
    }
    flush();
    if (bytes.size() < kGather) {
        pending_.append(bytes);
        return;
    }
    write_out(bytes);
}

void PartFile::flush() {
    if (pending_.empty()) return;
    write_out(pending_);
    pending_.clear();
}

void PartFile::show(const SeePlacing& see) {
    // A small body never left the gathering buffer: it is read from there.
    const bool whole = written_ == 0;
    std::string gathered;
    if (whole) {
        write_out(pending_);
        gathered.swap(pending_);
    } else {
        flush();
    }
    see(Placing{gathered, fd_, written_});
}

std::uint64_t PartFile::read_back(const std::function<void(std::string_view)>& see, std::uint64_t limit) {
    flush();
    std::string buffer(kGather, '\0');
    std::uint64_t read = 0;
    while (read < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - read));
        const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(read));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw file_error("cannot read the download file", path_, errno);
        if (n == 0) break;
        see(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        read += static_cast<std::uint64_t>(n);
    }
    return read;
}

void PartFile::write_out(std::string_view bytes) {
    if (const int code = paths::write_all(fd_, bytes); code != 0)
        throw file_error("cannot write the download file", path_, code);
    written_ += bytes.size();
    if (written_ - flushed_ >= kWritebackStep) {
        start_writeback(fd_, flushed_);
        flushed_ = written_;
    }
}

void start_writeback(int fd, std::uint64_t from) {
    // Only a start: it neither waits nor looks at errors (the sync that makes
    // the file durable sees them). Where the kernel declines, that sync does
    // all of it as before.
    (void)::sync_file_range(fd, static_cast<off64_t>(from), 0, SYNC_FILE_RANGE_WRITE);
}

void PartFile::commit(mode_t mode, bool durable) {
    flush();
    const auto mask = process_umask();
    const bool has_mode = mode == mode_ && mask && (mode & ~*mask) == mode;
    if (!has_mode && ::fchmod(fd_, mode) != 0)
        throw file_error("cannot set the mode of the download file", path_, errno);
    if (durable) {
        if (::fsync(fd_) != 0) throw file_error("cannot sync the download file", path_, errno);
    } else if (written_ - flushed_ >= kTailLeftToTheSync) {
        // The batch's one sync comes later: by then the kernel has written
        // most large files back, where a tail left dirty would all wait for it.
        start_writeback(fd_, flushed_);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw file_error("cannot close the download file", path_, errno);
    int renamed = folder_fd_ >= 0 ? ::renameat(folder_fd_, path_.filename().c_str(), folder_fd_,
                                               destination_.filename().c_str())
                                  : ::rename(path_.c_str(), destination_.c_str());
    int folder = folder_fd_;
    if (renamed != 0 && errno == ENOENT && below_) {
        // The folder was swapped for another since the batch opened it: the
        // part file was made in the one now there, and is renamed in it.
        folder = below_->open(false);
        renamed = folder >= 0 ? ::renameat(folder, path_.filename().c_str(), folder, destination_.filename().c_str())
                              : (errno = -folder, -1);
    }
    const int code = renamed == 0 ? 0 : errno;
    struct Closer {
        int fd;
        int held;
        ~Closer() {
            if (fd >= 0 && fd != held) ::close(fd);
        }
    } closer{folder, folder_fd_};
    if (renamed != 0) throw file_error("cannot replace", destination_, code);
    committed_ = true;
    if (!durable) return;
    const int synced = folder >= 0 ? (::fsync(folder) == 0 ? 0 : errno)
                                   : paths::fsync_directory(destination_.parent_path());
    if (synced != 0) throw file_error("cannot sync the folder of", destination_, synced);
}

namespace {

constexpr std::string_view kPart = ".part-";

// The hex digits after ".part-", or none when `name` is not a part file's.
std::optional<std::string_view> part_suffix(std::string_view name) {
    const auto at = name.rfind(kPart);
    if (name.size() < 2 || name.front() != '.' || at == std::string_view::npos || at < 2) return std::nullopt;
    const std::string_view suffix = name.substr(at + kPart.size());
    if (suffix.size() < 10 || !std::all_of(suffix.begin(), suffix.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
        return std::nullopt;
    return suffix;
}

}  // namespace

void set_part_file_gate(void (*wait)()) {
    g_part_file_gate.store(wait, std::memory_order_release);
}

void part_files_unshared() {
    g_unshared.store(true, std::memory_order_relaxed);
}

std::string part_file_identity() {
    return identity();
}

bool is_part_file_name(std::string_view name) {
    return part_suffix(name).has_value();
}

bool is_part_file_of(std::string_view name, std::string_view identity) {
    const auto suffix = part_suffix(name);
    return suffix && identity.size() == kIdentityDigits && suffix->size() > identity.size() &&
           suffix->starts_with(identity);
}

namespace {

// Removes `path` when it is a regular file made before `before_nanos` that
// no writer holds.
bool remove_if_abandoned(const fs::path& path, std::int64_t before_nanos) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const std::int64_t changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    if (changed >= before_nanos) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat held {};
    const bool removed = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
                         held.st_dev == st.st_dev && held.st_ino == st.st_ino && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

std::uint64_t remove_abandoned_part_files(const fs::path& folder, std::chrono::system_clock::time_point before,
                                          std::span<const std::string> identities) {
    if (identities.empty()) return 0;
    const std::int64_t before_nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
    const auto earlier = [&](std::string_view name) {
        return std::any_of(identities.begin(), identities.end(),
                           [&](const std::string& identity) { return is_part_file_of(name, identity); });
    };
    std::uint64_t removed = 0;
    std::error_code ec;
    // Not through links: a link may lead out of the launcher's folders.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (earlier(name) && remove_if_abandoned(it->path(), before_nanos)) ++removed;
    }
    return removed;
}

namespace {

std::mutex g_watch_mutex;
std::function<void(const fs::path&)> g_watch;  // under g_watch_mutex
std::atomic<bool> g_watched{false};

void tell_watch(const fs::path& folder) {
    if (!g_watched.load(std::memory_order_acquire)) return;
    std::lock_guard lock(g_watch_mutex);
    if (g_watch) g_watch(folder);
}

}  // namespace

SyncWatch::SyncWatch(std::function<void(const fs::path&)> seen) {
    std::lock_guard lock(g_watch_mutex);
    g_watch = std::move(seen);
    g_watched.store(true, std::memory_order_release);
}

SyncWatch::~SyncWatch() {
    std::lock_guard lock(g_watch_mutex);
    g_watch = nullptr;
    g_watched.store(false, std::memory_order_release);
}

void sync_file_systems(std::span<const fs::path> folders) {
    std::set<dev_t> synced;
    for (const fs::path& folder : folders) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) throw file_error("cannot look at the folder", folder, errno);
        if (!synced.insert(st.st_dev).second) continue;
        tell_watch(folder);
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw file_error("cannot open the folder", folder, errno);
        const int rc = ::syncfs(fd);
        const int code = errno;
        ::close(fd);
        if (rc != 0) throw file_error("cannot make the downloads durable in", folder, code);
    }
}

namespace {

class PartFileDestination final : public Destination {
  public:
    PartFileDestination(fs::path path, mode_t mode, bool durable, std::function<void(const fs::path&)> check,
                        std::shared_ptr<const paths::FolderBelow> below, SeePlacing seen)
        : path_(std::move(path)),
          mode_(mode),
          durable_(durable),
          check_(std::move(check)),
          below_(std::move(below)),
          seen_(std::move(seen)) {}

    const fs::path& path() const override { return path_; }
    void open() override {
        part_.reset();
        // A file of a batch is public the moment it is in place: it is made with its mode.
        part_.emplace(path_, !durable_, durable_ ? 0600 : mode_, below_.get());
    }
    void write(std::string_view bytes) override { part_->write(bytes); }
    bool rereadable() const override { return true; }
    std::uint64_t reread(const std::function<void(std::string_view)>& see, std::uint64_t limit) override {
        return part_->read_back(see, limit);
    }
    bool commits_at_last_byte() const override { return !durable_ && !check_; }
    void commit() override {
        if (check_) {
            part_->flush();
            check_(part_->path());
            if (seen_) part_->show(seen_);
        } else if (seen_) {
            part_->show(seen_);
        } else {
            part_->flush();
        }
        part_->commit(mode_, durable_);
        // Only the file's path stays: a long batch holds one per file.
        part_.reset();
    }
    void discard() override { part_.reset(); }

  private:
    fs::path path_;
    mode_t mode_;
    bool durable_;
    std::function<void(const fs::path&)> check_;
    std::shared_ptr<const paths::FolderBelow> below_;
    SeePlacing seen_;
    std::optional<PartFile> part_;
};

}  // namespace

std::unique_ptr<Destination> part_file_destination(fs::path path, mode_t mode, bool durable,
                                                   std::function<void(const fs::path&)> check,
                                                   std::shared_ptr<const paths::FolderBelow> below,
                                                   SeePlacing seen) {
    return std::make_unique<PartFileDestination>(std::move(path), mode, durable, std::move(check), std::move(below),
                                                 std::move(seen));
}

}  // namespace wrenfold::download
