#include "installation/resource_store/placement.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/digest/digest.hpp"
#include "platform/download/destination.hpp"
#include "platform/download/part_file.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/beneath.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::resource_store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 65536;

// The HTTP layer hands a body over in 16 KiB pieces: a blob being written
// gathers them into writes of up to this much, as a part file does.
constexpr std::size_t kGather = std::size_t{256} << 10;

void create_parents(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw IoError(ec, fmt::format("{}: {}", text::display(dir), text::os_error(ec)));
}

bool exists_no_follow(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// Six letters or digits, as mkstemp would pick them.
std::string random_word() {
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::string word(6, ' ');
    for (char& c : word) c = kLetters[engine() % kLetters.size()];
    return word;
}

// An open file that is removed unless it is kept.
class TempFile {
  public:
    TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), kept_(o.kept_) { o.kept_ = true; o.fd_ = -1; }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    // A fresh ".tmpXXXXXX" in `dir`, locked while it is open, so that the
    // sweep of leftovers can tell it from one of a placement cut short.
    static TempFile random_in(const fs::path& dir) {
        // Blobs are shared by every installation: made readable by all, with
        // a call to change the mode only where the umask takes that away.
        constexpr mode_t kBlobMode = 0644;
        for (int attempt = 0;; ++attempt) {
            std::string path = (dir / (".tmp" + random_word())).string();
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kBlobMode);
            if (fd < 0) {
                if (errno == EEXIST && attempt < 100) continue;
                throw_os_error(errno, dir);
            }
            ::flock(fd, LOCK_EX | LOCK_NB);
            const auto mask = download::process_umask();
            if (!mask || (kBlobMode & ~*mask) != kBlobMode) ::fchmod(fd, kBlobMode);
            return TempFile(std::move(path), fd);
        }
    }
    // A unique name beside `destination`.
    static TempFile beside(const fs::path& destination) {
        fs::path p = destination.parent_path() / paths::unique_temp_name(".wf-write-");
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) throw_os_error(errno, p);
        return TempFile(std::move(p), fd);
    }
    void write(std::string_view bytes) {
        if (const int rc = paths::write_all(fd_, bytes); rc != 0) throw_os_error(rc, path_);
    }
    int fd() const { return fd_; }
    // The file from its first byte to `see`, at most `limit` bytes; gives how many.
    std::uint64_t read_back(const std::function<void(std::string_view)>& see, std::uint64_t limit) {
        std::string buffer(kChunk, '\0');
        std::uint64_t read = 0;
        while (read < limit) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - read));
            const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(read));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_os_error(errno, path_);
            if (n == 0) break;
            see(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            read += static_cast<std::uint64_t>(n);
        }
        return read;
    }
    // The batch that wrote the file syncs its file system later: most of a
    // large one is on disk by then, a small one is left to that sync.
    void start_writeback(std::uint64_t size) {
        if (fd_ >= 0 && size >= download::kTailLeftToTheSync) download::start_writeback(fd_);
    }
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw_os_error(errno, path_);
    }
    // Renames the file to `target` and keeps it there.
    void rename_to(const fs::path& target) {
        if (fd_ >= 0) close();
        if (::rename(path_.c_str(), target.c_str()) != 0) throw_os_error(errno, target);
        kept_ = true;
    }
    // Gives the file the name `target` unless something has that name: a
    // blob another placement made meanwhile is never replaced, since a
    // placement may be linking to it right then (a link to a file whose last
    // name went fails with ENOENT). False when `target` was there; the file
    // then stays temporary.
    bool publish_as(const fs::path& target) {
        if (fd_ >= 0) close();
        // One call where the file system can: the name moves unless taken.
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            kept_ = true;
            return true;
        }
        if (errno == EEXIST) return false;
        if (errno != EINVAL && errno != ENOSYS) throw_os_error(errno, target);
        if (::link(path_.c_str(), target.c_str()) != 0) {
            if (errno == EEXIST) return false;
            throw_os_error(errno, target);
        }
        // Once unlinked the name may be another writer's: never removed again.
        ::unlink(path_.c_str());
        kept_ = true;
        return true;
    }
    // The access and modification times of `from`.
    void set_times(const struct stat& from) {
        const struct timespec times[2] = {from.st_atim, from.st_mtim};
        if (fd_ >= 0)
            ::futimens(fd_, times);
        else
            ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
    }
    std::optional<off_t> size() const {
        struct stat st{};
        if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
        return st.st_size;
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    int fd_;
    bool kept_ = false;
};

// Copies the content of `source` into `out`.
void copy_into(const fs::path& source, TempFile& out) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw_os_error(errno, source);
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(in);
            throw_os_error(err, source);
        }
        if (n == 0) break;
        try {
            out.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        } catch (...) {
            ::close(in);
            throw;
        }
    }
    ::close(in);
}

// Copies the content of `source` into `out` and gives its SHA-1; `st` gets
// the source's status, taken on the open file.
std::string copy_hashing(const fs::path& source, TempFile& out, struct stat& st) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw_os_error(errno, source);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    if (::fstat(in, &st) != 0) throw_os_error(errno, source);
    digest::Hasher hasher(digest::Algorithm::Sha1);
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, source);
        }
        if (n == 0) break;
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
        hasher.update(bytes);
        out.write(bytes);
    }
    return hasher.finish_hex();
}

void copy_reader_into(const PlacementSource::Reader& reader, TempFile& out) {
    std::vector<char> buffer(kChunk);
    for (std::size_t n; (n = reader.read(buffer.data(), buffer.size())) != 0;)
        out.write(std::string_view(buffer.data(), n));
}

// A folder copied beside `destination` and swapped in (unpacked packs).
void copy_folder(const fs::path& source, const fs::path& destination) {
    const fs::path temp = destination.parent_path() / paths::unique_temp_name(".wf-write-");
    std::error_code ec;
    fs::copy(source, temp, fs::copy_options::recursive, ec);
    if (ec) {
        paths::remove_tree(temp);
        throw IoError(ec, fmt::format("{}: {}", text::display(source), text::os_error(ec)));
    }
    fs::path old;
    if (exists_no_follow(destination)) {
        old = destination.parent_path() / paths::unique_temp_name(".wf-old-");
        if (::rename(destination.c_str(), old.c_str()) != 0) {
            const int err = errno;
            paths::remove_tree(temp);
            throw_os_error(err, destination);
        }
    }
    if (::rename(temp.c_str(), destination.c_str()) != 0) {
        const int err = errno;
        if (!old.empty()) ::rename(old.c_str(), destination.c_str());
        paths::remove_tree(temp);
        throw_os_error(err, destination);
    }
    if (!old.empty()) paths::remove_tree(old);
}

// Files that failed a check of their content, by device and inode: a blob
// that is one of them is no longer taken for the bytes its name says.
using FileId = std::pair<dev_t, ino_t>;
sync::Guarded<std::set<FileId>>& doubted_files() {
    static sync::Guarded<std::set<FileId>> files;
    return files;
}

// Whether the blob at `blob` may stand for `size` bytes of `digest` that a
// placement has just checked: there with that size and, when it is doubted,
// found to hold them by a fresh hash.
bool blob_holds(const fs::path& blob, std::uint64_t size, std::string_view digest) {
    struct stat st {};
    if (::lstat(blob.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != size)
        return false;
    const FileId id{st.st_dev, st.st_ino};
    if (!doubted_files().lock()->contains(id)) return true;
    try {
        if (digest::hash_file_hex(digest::Algorithm::Sha1, blob) != digest) return false;
    } catch (const std::exception&) {
        return false;
    }
    doubted_files().lock()->erase(id);
    return true;
}

}  // namespace

void distrust(const fs::path& path, std::string_view digest) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    doubted_files().lock()->insert({st.st_dev, st.st_ino});
    // A file of one name only is no blob.
    const auto sha1 = digest::normalize_hex(digest::Algorithm::Sha1, digest);
    if (!sha1 || st.st_nlink < 2) return;
    try {
        for (const Domain domain : kDomains) {
            const auto blob = find_stored_blob(domain, *sha1);
            struct stat at {};
            // Only the blob that is this very file: another of that name may be whole.
            // Made durable: after a power cut too the bytes are not trusted by that name.
            if (blob && ::lstat(blob->c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino &&
                ::unlink(blob->c_str()) == 0)
                (void)paths::fsync_directory(blob->parent_path());
        }
    } catch (const std::exception&) {
        // Still doubted: a placement that finds the blob hashes it first.
    }
}

bool is_store_temporary(std::string_view name) {
    return name.size() == 10 && name.starts_with(".tmp");
}

std::string hash_file(const fs::path& path) {
    try {
        return digest::hash_file_hex(digest::Algorithm::Sha1, path);
    } catch (const digest::DigestError& e) {
        throw IoError(std::make_error_code(std::errc::io_error), e.what());
    }
}

// ---- StoreWriter -------------------------------------------------------------

struct StoreWriter::State {
    State(fs::path dir, TempFile temp) : domain_dir(std::move(dir)), file(std::move(temp)) {}

    // Writes out what has gathered.
    void flush() {
        if (pending.empty()) return;
        file.write(pending);
        pending.clear();
    }

    fs::path domain_dir;
    TempFile file;
    // Pieces not yet written; `flushed` once any were.
    std::string pending;
    bool flushed = false;
    digest::Hasher hasher{digest::Algorithm::Sha1};
    std::optional<std::string> digest;  // once the hasher has finished
    std::uint64_t written = 0;
};

StoreWriter::StoreWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;
StoreWriter::~StoreWriter() = default;

StoreWriter StoreWriter::new_in(const fs::path& domain_dir) {
    // The folder is there but for a store's first file: made only when missing.
    try {
        return StoreWriter(std::make_unique<State>(domain_dir, TempFile::random_in(domain_dir)));
    } catch (const IoError& e) {
        if (e.code() != std::errc::no_such_file_or_directory) throw;
        create_parents(domain_dir);
        return StoreWriter(std::make_unique<State>(domain_dir, TempFile::random_in(domain_dir)));
    }
}

void StoreWriter::write(std::string_view bytes) {
    state_->hasher.update(bytes);
    state_->written += bytes.size();
    std::string& pending = state_->pending;
    if (pending.size() + bytes.size() <= kGather) {
        if (pending.capacity() < kGather) pending.reserve(kGather);
        pending.append(bytes);
        return;
    }
    state_->flush();
    state_->flushed = true;
    if (bytes.size() < kGather)
        pending.append(bytes);
    else
        state_->file.write(bytes);
}

void StoreWriter::show(const download::SeePlacing& see) {
    // A small body never left the gathering buffer: it is read from there.
    std::string gathered;
    const bool whole = !state_->flushed;
    if (whole) {
        state_->file.write(state_->pending);
        gathered.swap(state_->pending);
    } else {
        state_->flush();
    }
    see(download::Placing{gathered, state_->file.fd(), state_->written});
}

std::uint64_t StoreWriter::reread(const std::function<void(std::string_view)>& see, std::uint64_t limit) {
    state_->flush();
    state_->flushed = true;
    state_->hasher = digest::Hasher(digest::Algorithm::Sha1);
    state_->digest.reset();
    return state_->file.read_back(
        [&](std::string_view bytes) {
            state_->hasher.update(bytes);
            see(bytes);
        },
        limit);
}

std::uint64_t StoreWriter::size() const {
    return state_->written;
}

const std::string& StoreWriter::digest() {
    if (!state_->digest) state_->digest = state_->hasher.finish_hex();
    return *state_->digest;
}

std::string StoreWriter::finalize() && {
    std::string digest = this->digest();
    auto state = std::move(state_);
    state->flush();
    const fs::path blob = state->domain_dir / fanout_of(digest) / digest;
    // A blob of these bytes is kept (the temporary file goes with `state`);
    // one of another size lost its data (a power cut during the placement
    // that made it) and is replaced, as intake does, and so is a doubted one
    // that is not these bytes: checked bytes never give way to unchecked
    // ones. The blob is published first and looked at only when it was
    // there: a new one costs no look.
    state->file.start_writeback(state->written);
    state->file.close();
    bool published = false;
    try {
        published = state->file.publish_as(blob);
    } catch (const IoError& e) {
        // Its two-character folder is made with the first blob that goes there.
        if (e.code() != std::errc::no_such_file_or_directory) throw;
        create_parents(blob.parent_path());
        published = state->file.publish_as(blob);
    }
    if (!published && !blob_holds(blob, state->written, digest)) state->file.rename_to(blob);
    return digest;
}

// ---- InflightGuard -------------------------------------------------------------

InflightGuard::InflightGuard(std::shared_ptr<Store> store, std::string digest)
    : store_(std::move(store)), digest_(std::move(digest)) {
    const auto inflight = store_->inflight.lock();
    ++(*inflight)[digest_];
}

InflightGuard::~InflightGuard() {
    const auto inflight = store_->inflight.lock();
    auto it = inflight->find(digest_);
    if (it == inflight->end()) return;
    if (it->second > 0) --it->second;
    if (it->second == 0) inflight->erase(it);
}

// ---- StoreContext ---------------------------------------------------------------

std::string StoreContext::intake(Domain domain, const PlacementSource& source) const {
    if (const auto* p = std::get_if<PlacementSource::Path>(&source.value)) {
        // One read of the file: hashed as it is copied into a temporary
        // blob, so that the digest is that of the bytes the blob holds.
        const fs::path domain_dir = store->root / domain_name(domain);
        create_parents(domain_dir);
        auto temp = TempFile::random_in(domain_dir);
        struct stat src{};
        const std::string digest = copy_hashing(p->path, temp, src);
        const fs::path blob = store_path_in(store->root, domain, digest);
        const auto size = static_cast<std::uint64_t>(src.st_size);
        if (blob_holds(blob, size, digest)) return digest;
        if (!blob.has_parent_path()) throw_invalid_input("blob path has no parent");
        create_parents(blob.parent_path());
        // The blob keeps the file's modification time, so that relinking the
        // file to it leaves what listings compare against as it was.
        temp.set_times(src);
        if (temp.publish_as(blob)) return digest;
        // Another placement of these bytes made the blob meanwhile: it stays.
        // One of another size, or a doubted one of other bytes, is damaged and replaced.
        const auto written = temp.size();
        if (written && blob_holds(blob, static_cast<std::uint64_t>(*written), digest)) return digest;
        temp.rename_to(blob);
        return digest;
    }
    if (const auto* r = std::get_if<PlacementSource::Reader>(&source.value)) {
        auto writer = StoreWriter::new_in(store->root / domain_name(domain));
        std::vector<char> buffer(kChunk);
        for (std::size_t n; (n = r->read(buffer.data(), buffer.size())) != 0;)
            writer.write(std::string_view(buffer.data(), n));
        return std::move(writer).finalize();
    }
    const auto& digest = std::get<PlacementSource::Stored>(source.value).digest;
    if (exists_no_follow(store_path_in(store->root, domain, digest))) return digest;
    throw IoError(std::make_error_code(std::errc::no_such_file_or_directory),
                  fmt::format("the store holds no blob {}", digest));
}

Placement StoreContext::attach(Domain domain, const std::string& digest, const fs::path& destination,
                               std::optional<std::uint64_t> known_size, const fs::path& name) const {
    InflightGuard guard(store, digest);
    const fs::path blob = store_path_in(store->root, domain, digest);
    link(blob, destination);
    struct stat st{};
    const std::uint64_t size = known_size                           ? *known_size
                               : ::stat(blob.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                                                : 0;
    const fs::path& recorded = name.empty() ? destination : name;
    std::string file_name = recorded.has_filename() ? text::display(recorded.filename()) : std::string();
    {
        const auto index = store->index.lock();
        index->resources.insert_or_assign(digest,
                                          ResourceMeta{domain, size, std::move(file_name), {}, {}, {}, {}, {}});
    }
    store->dirty.store(true);
    return Placement::linked(digest);
}

// ---- placing ----------------------------------------------------------------------

Placement write_verbatim(const PlacementSource& source, const fs::path& destination) {
    if (destination.has_parent_path()) create_parents(destination.parent_path());
    if (std::holds_alternative<PlacementSource::Stored>(source.value))
        throw_invalid_input("a stored sha1 has no meaning outside a dedupable domain");
    if (const auto* p = std::get_if<PlacementSource::Path>(&source.value)) {
        std::error_code ec;
        if (fs::is_directory(p->path, ec)) {
            copy_folder(p->path, destination);
            return Placement::verbatim();
        }
        auto temp = TempFile::beside(destination);
        copy_into(p->path, temp);
        temp.rename_to(destination);
    } else {
        auto temp = TempFile::beside(destination);
        copy_reader_into(std::get<PlacementSource::Reader>(source.value), temp);
        temp.rename_to(destination);
    }
    return Placement::verbatim();
}

namespace {

// Whether the store takes this placement at all: archives only, by the name
// the file will have; a stored digest is taken whatever the name.
bool store_takes(const PlacementSource& source, const fs::path& name) {
    if (std::holds_alternative<PlacementSource::Stored>(source.value)) return true;
    if (!is_shared_archive(name)) return false;
    if (const auto* p = std::get_if<PlacementSource::Path>(&source.value)) {
        std::error_code ec;
        return fs::is_regular_file(p->path, ec);
    }
    return true;
}

}  // namespace

Placement place_in(const StoreContext& context, const PlacementSource& source, const fs::path& destination,
                   std::optional<Domain> domain, const fs::path& final_name) {
    if (!domain || !store_takes(source, final_name)) return write_verbatim(source, destination);
    if (!destination.has_parent_path()) throw_invalid_input("destination has no parent");
    if (!context.is_linkable(destination.parent_path())) return write_verbatim(source, destination);
    const std::string digest = context.intake(*domain, source);
    return context.attach(*domain, digest, destination, std::nullopt, final_name);
}

Placement place_in(const StoreContext& context, const PlacementSource& source, const fs::path& destination,
                   std::optional<Domain> domain) {
    return place_in(context, source, destination, domain, destination.filename());
}

namespace {

// A plain copy written in the folder `below` reaches, under a fresh name
// renamed over the destination's: a failure leaves the destination as it was.
Placement write_verbatim_below(const paths::FolderBelow& below, const PlacementSource& source,
                               const fs::path& destination) {
    if (std::holds_alternative<PlacementSource::Stored>(source.value))
        throw_invalid_input("a stored sha1 has no meaning outside a dedupable domain");
    if (!destination.has_filename()) throw_invalid_input("destination has no parent");
    const int folder = below.open(true);
    // A link on the way, whatever the kernel calls it, is refused as a link.
    if (folder < 0) throw_os_error(folder == -ENOTDIR || folder == -EXDEV ? ELOOP : -folder, destination);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{folder};
    const std::string temp = paths::unique_temp_name(".wf-write-");
    const int out =
        ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) throw_os_error(errno, destination);
    const auto fail = [&](int code) {
        ::unlinkat(folder, temp.c_str(), 0);
        throw_os_error(code, destination);
    };
    std::vector<char> buffer(kChunk);
    int code = 0;
    try {
        if (const auto* p = std::get_if<PlacementSource::Path>(&source.value)) {
            const int in = ::open(p->path.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) {
                code = errno;
            } else {
                for (;;) {
                    const ssize_t n = ::read(in, buffer.data(), buffer.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        if (n < 0) code = errno;
                        break;
                    }
                    if ((code = paths::write_all(
                             out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) != 0)
                        break;
                }
                ::close(in);
            }
        } else {
            const auto& reader = std::get<PlacementSource::Reader>(source.value);
            for (std::size_t n; code == 0 && (n = reader.read(buffer.data(), buffer.size())) != 0;)
                code = paths::write_all(out, std::string_view(buffer.data(), n));
        }
    } catch (...) {
        ::close(out);
        ::unlinkat(folder, temp.c_str(), 0);
        throw;
    }
    if (::close(out) != 0 && code == 0) code = errno;
    if (code != 0) fail(code);
    if (::renameat(folder, temp.c_str(), folder, destination.filename().c_str()) != 0) fail(errno);
    return Placement::verbatim();
}

}  // namespace

Placement place_below(const paths::FolderBelow& below, const PlacementSource& source,
                      const fs::path& destination, std::optional<Domain> domain) {
    if (domain && store_takes(source, destination.filename()) && destination.has_parent_path()) {
        if (auto context = context_for_dir(destination.parent_path());
            context && context->is_linkable(destination.parent_path())) {
            context->link = [&below](const fs::path& blob, const fs::path& to) {
                link_here_below(below, blob, to);
            };
            const std::string digest = context->intake(*domain, source);
            return context->attach(*domain, digest, destination);
        }
    }
    return write_verbatim_below(below, source, destination);
}

Placement place(const PlacementSource& source, const fs::path& destination, std::optional<Domain> domain,
                const fs::path& final_name) {
    if (!domain || !store_takes(source, final_name)) return write_verbatim(source, destination);
    if (destination.has_parent_path())
        if (auto context = context_for_dir(destination.parent_path()))
            return place_in(*context, source, destination, domain, final_name);
    return write_verbatim(source, destination);
}

Placement place(const PlacementSource& source, const fs::path& destination, std::optional<Domain> domain) {
    return place(source, destination, domain, destination.filename());
}

void place(const fs::path& source, const fs::path& destination, std::optional<Domain> domain) {
    place(PlacementSource::from_path(source), destination, domain);
}

// ---- downloads ---------------------------------------------------------------------

namespace {

// Content files are read by the game and by other programs of the player's.
constexpr mode_t kContentMode = 0644;

bool may_link(const fs::path& destination, std::optional<Domain> domain, bool linking) {
    return domain && linking && is_shared_archive(destination) && destination.has_parent_path();
}

// A downloaded body written as a blob of the store, hashed as it comes, and
// linked into place at its last byte on the transfer thread that wrote it,
// as a part file is renamed: nothing waits for another thread. Nothing is
// synced here either: whoever downloads a batch makes it durable at once
// (the store serves only folders of its own file system).
class StoreDestination final : public download::Destination {
  public:
    StoreDestination(fs::path destination, Domain domain, StoreContext context,
                     std::shared_ptr<const paths::FolderBelow> below, download::SeePlacing seen)
        : destination_(std::move(destination)), domain_(domain), context_(std::move(context)), seen_(std::move(seen)) {
        if (!below)
            context_.link = &link_here;
        else
            context_.link = [below](const fs::path& blob, const fs::path& to) { link_here_below(*below, blob, to); };
    }

    const fs::path& path() const override { return destination_; }
    void open() override {
        blob_.reset();
        blob_.emplace(StoreWriter::new_in(context_.store->root / domain_name(domain_)));
    }
    void write(std::string_view bytes) override { blob_->write(bytes); }
    bool commits_at_last_byte() const override { return true; }
    bool takes_sha1() const override { return true; }
    std::string sha1() override { return blob_->digest(); }
    bool rereadable() const override { return true; }
    std::uint64_t reread(const std::function<void(std::string_view)>& see, std::uint64_t limit) override {
        return blob_->reread(see, limit);
    }
    void commit() override {
        // In flight from before the blob has its name until it is linked: a sweep leaves it.
        InflightGuard guard(context_.store, blob_->digest());
        if (seen_) blob_->show(seen_);
        const std::uint64_t size = blob_->size();
        const std::string digest = std::move(*blob_).finalize();
        blob_.reset();
        context_.attach(domain_, digest, destination_, size);
    }
    void discard() override { blob_.reset(); }

  private:
    fs::path destination_;
    Domain domain_;
    StoreContext context_;
    download::SeePlacing seen_;
    std::optional<StoreWriter> blob_;
};

std::unique_ptr<download::Destination> destination_through(const fs::path& destination,
                                                           std::optional<Domain> domain,
                                                           std::optional<StoreContext> context,
                                                           std::shared_ptr<const paths::FolderBelow> below,
                                                           download::SeePlacing seen) {
    if (context && context->is_linkable(destination.parent_path()))
        return std::make_unique<StoreDestination>(destination, *domain, std::move(*context), std::move(below),
                                                  std::move(seen));
    return download::part_file_destination(destination, kContentMode, false, {}, std::move(below), std::move(seen));
}

}  // namespace

std::unique_ptr<download::Destination> download_destination(const fs::path& destination,
                                                            std::optional<Domain> domain) {
    if (!may_link(destination, domain, linking_enabled()))
        return download::part_file_destination(destination, kContentMode, false);
    return destination_through(destination, domain, context_for_dir(destination.parent_path()), nullptr, nullptr);
}

std::unique_ptr<download::Destination> download_destination(const fs::path& destination,
                                                            std::optional<Domain> domain,
                                                            StoreLookup& stores,
                                                            std::shared_ptr<const paths::FolderBelow> below,
                                                            download::SeePlacing seen) {
    if (!may_link(destination, domain, stores.linking()))
        return download::part_file_destination(destination, kContentMode, false, {}, below, std::move(seen));
    return destination_through(destination, domain, stores.context_for_dir(destination.parent_path()),
                               std::move(below), std::move(seen));
}

}  // namespace wrenfold::installation::resource_store
