/*
 * Turns a ZIP file into one installation by way of a private temporary folder. import_archive
 * first plans on one thread: it filters the entry names, resolves duplicates, checks the free
 * space and creates the folders. Chunks of that plan are then written in parallel by
 * extract_chunk, which shares counters and the first failure through an ExtractionJob. Once all
 * chunks are back, the extracted tree is searched for a known layout, and the instance is imported
 * through a wrapper that withholds settings an archive must not decide. TempScope removes the
 * temporary folder on return and on throw alike.
 */
#include "installation/import/archive.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "config/folders.hpp"
#include "installation/import/progress.hpp"
#include "installation/import/registry.hpp"
#include "installation/import/source.hpp"
#include "installation/leftovers.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/text.hpp"
#include "platform/zip/reader.hpp"

namespace wrenfold::installation::import::archive {

namespace {

using progress::Phase;

const auto& logger() {
    static const auto log = log::get("installation::import::archive");
    return log;
}

// Clamps instead of wrapping, so a huge count cannot show up as a small one.
std::uint32_t saturated(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The entry's name as a path below the extraction folder: "." and empty
// components dropped, ".." taken back lexically. None for a name with NUL, a
// root, or a ".." that climbs above the folder.
std::optional<fs::path> enclosed_name(std::string_view name) {
    // System calls end a path at NUL, so the file created would have another name than the one
    // examined here.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
    std::vector<std::string_view> parts;
    while (!name.empty()) {
        // Both slashes separate, whatever system wrote the archive. "a/./b//../c.txt" gives
        // "a/c.txt", while "a/../../x" is refused at the second "..", when no part is left to take
        // back.
        const auto at = name.find_first_of("/\\");
        const auto part = name.substr(0, at);
        name = at == std::string_view::npos ? std::string_view() : name.substr(at + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    fs::path out;
    // No part contains a slash, so appending cannot replace what was joined before, as an absolute
    // path would.
    for (const auto part : parts) out /= fs::path(part);
    return out;
}

// A link, device or pipe: never written out.
bool is_special(const zip::Entry& e) {
    // Entries without a Unix mode, or with one that carries no type bits, are treated as ordinary
    // files or folders.
    const auto mode = e.unix_mode();
    if (!mode) return false;
    const auto type = *mode & S_IFMT;
    return type != 0 && type != S_IFREG && type != S_IFDIR;
}

bool is_folder_entry(const zip::Entry& e) {
    // Also takes names ending in a backslash as folders, in line with enclosed_name, which splits
    // at both slashes.
    return e.is_directory() || (!e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\'));
}

// Removes the extraction folder and sends the final "done" on every way out.
// Holds the folder locked meanwhile: the sweep at a start leaves it.
class TempScope {
  public:
    // Keeps a view of the operation id, so the string behind it must outlive this object. The lock
    // is only tried: a failure to open or lock does not stop the import.
    TempScope(fs::path dir, std::string_view operation_id) : dir_(std::move(dir)), operation_id_(operation_id) {
        held_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (held_ >= 0) (void)::flock(held_, LOCK_EX | LOCK_NB);
    }
    // The descriptor is closed last, so the lock covers the whole removal. A folder that is
    // already gone is no failure, and others are logged, since a destructor must not throw.
    ~TempScope() {
        progress::emit(operation_id_, 0, 0, Phase::Done);
        const int error = paths::remove_tree(dir_);
        if (error != 0 && error != ENOENT)
            logger()->warn("Failed to remove {}: {}", text::display(dir_), text::os_error(error));
        if (held_ >= 0) ::close(held_);
    }
    TempScope(const TempScope&) = delete;
    TempScope& operator=(const TempScope&) = delete;

  private:
    fs::path dir_;
    std::string_view operation_id_;
    int held_ = -1;
};

// An archive is downloaded input: it must not choose the program the launch
// runs nor its JVM options, so those settings of its instance are dropped.
class DownloadedLayout final : public source::InstanceLayout {
  public:
    explicit DownloadedLayout(const source::InstanceLayout& inner) : inner_(inner) {}

    std::vector<fs::path> default_roots(const std::vector<fs::path>& data_dirs) const override {
        return inner_.default_roots(data_dirs);
    }
    fs::path instances_dir(const fs::path& root) const override { return inner_.instances_dir(root); }
    bool is_instance_dir(const fs::path& folder) const override { return inner_.is_instance_dir(folder); }
    bool is_root(const fs::path& folder) const override { return inner_.is_root(folder); }
    std::optional<fs::path> normalize_root(const fs::path& picked) const override {
        return inner_.normalize_root(picked);
    }
    source::ParseResult parse(const fs::path& root, const fs::path& folder) const override {
        return inner_.parse_extracted(root, folder);
    }
    model::Installation build_installation(const source::ParsedInstance& parsed) const override {
        // Cleared after the inner layout has built the installation, so the values are dropped
        // wherever that layout took them from.
        auto installation = inner_.build_installation(parsed);
        auto& java = installation.java_settings;
        if (java.java_path || java.java_args) {
            logger()->info("Dropped the Java path and arguments of the archive's instance {}",
                           parsed.instance.name);
            java.java_path.reset();
            java.java_args.reset();
        }
        return installation;
    }
    void after_import(const model::Installation& installation, const fs::path& folder) const override {
        inner_.after_import(installation, folder);
    }

  private:
    const source::InstanceLayout& inner_;
};

// `layout` points into the registry's table; `folder` is the searched folder itself or a direct
// child of it.
struct Found {
    const registry::ArchiveLayout* layout;
    fs::path folder;
};

const registry::ArchiveLayout* accepting(const fs::path& folder) {
    // The first match wins, so the order of the table decides when a folder fits several layouts.
    for (const auto& candidate : registry::ARCHIVE_LAYOUTS)
        if (candidate.layout->is_instance_dir(folder)) return &candidate;
    return nullptr;
}

// Tries the folder itself before its children, so an instance at the top is not passed over for a
// subfolder that also looks like one. Among the children, the first accepted in directory order is
// taken.
std::optional<Found> find_instance(const fs::path& top) {
    if (const auto* l = accepting(top)) return Found{l, top};
    std::error_code ec;
    fs::directory_iterator it(top, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        // Links are passed over, so the instance found is a real folder below `top`.
        if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
        if (const auto* l = accepting(it->path())) return Found{l, it->path()};
    }
    return std::nullopt;
}

// Streams one entry into a new file; the errno-style failure text, or none.
void write_entry(const zip::Archive& archive, std::size_t index, int fd, const fs::path& target) {
    // Reads in pieces of 65536 bytes, so memory use does not grow with the entry. A read of 0
    // bytes is the end. Failures are thrown, and the caller closes `fd` and removes the partial
    // file.
    auto stream = archive.open_entry(index);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const std::size_t n = stream.read(buffer.data(), buffer.size());
        if (n == 0) return;
        if (const int error = paths::write_all(fd, std::string_view(buffer.data(), n)); error != 0)
            throw os_failure("Failed to write", target, error);
    }
}

}  // namespace

// Called from several chunks at once: the counters are atomic, and the mutex guards the kept
// failure with its name and flag, which must change together.
void ExtractionJob::fail(std::uint32_t n, std::exception_ptr failure, std::string entry_name) {
    failed.fetch_add(n);
    const bool is_damaged = classify(failure).kind == ErrorKind::Damaged;
    if (is_damaged) damaged = true;
    std::lock_guard lock(mutex_);
    // Example: a failed create is kept first, a damaged entry then replaces it, and every later
    // failure is just counted, because first_damaged_ is now set.
    if (first_ && (first_damaged_ || !is_damaged)) return;
    first_ = std::move(failure);
    first_entry_ = std::move(entry_name);
    first_damaged_ = is_damaged;
}

// Meant for the time after all chunks have returned, when the count and the kept failure belong
// together. The answer wraps that failure, so its kind and entry name survive beside the total.
std::exception_ptr ExtractionJob::failure() const {
    const std::uint32_t n = failed.load();
    if (n == 0) return nullptr;
    std::lock_guard lock(mutex_);
    const std::string text = fmt::format("Failed to extract {} file(s) from the archive", n);
    return std::make_exception_ptr(SubjectError(text, first_, first_entry_));
}

// Runs on several threads at once. Each call has an archive of its own, so no read position is
// shared, and targets are unique across chunks, so no two calls write the same file.
void extract_chunk(ExtractionJob& job, std::span<const WorkItem> chunk) {
    std::optional<zip::Archive> archive;
    try {
        archive.emplace(zip::Archive::open(job.archive_path));
    } catch (const std::exception& e) {
        logger()->warn("Failed to reopen archive {}: {}", text::display(job.archive_path), e.what());
        // None of the chunk's files can be tried now, so all of them count as failed, without an
        // entry name.
        job.fail(saturated(chunk.size()), std::current_exception(), {});
        return;
    }
    for (const auto& item : chunk) {
        if (job.cancel.is_cancelled()) return;
        // The index comes from an earlier opening of the file, which may since have been replaced
        // by a shorter archive.
        if (item.entry >= archive->size()) {
            logger()->warn("Failed to read zip entry {}", item.entry);
            job.fail(1, std::make_exception_ptr(Error("the archive changed while it was read", ErrorKind::Damaged)), {});
            continue;
        }
        const std::string& name = archive->entry(item.entry).name;
        // O_NOFOLLOW makes the open fail when the target is a link, instead of writing to where it
        // points.
        const int fd = ::open(item.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            const int error = errno;
            logger()->warn("Failed to create file: {}", text::display(item.target));
            job.fail(1, std::make_exception_ptr(os_failure("Failed to create", item.target, error)), name);
            continue;
        }
        std::exception_ptr failure;
        try {
            write_entry(*archive, item.entry, fd, item.target);
        } catch (const std::exception& e) {
            logger()->warn("Failed to extract to {}: {}", text::display(item.target), e.what());
            failure = std::current_exception();
        }
        // Closed on success and failure alike. A close error counts only when nothing failed
        // before, so the earlier cause is kept.
        if (::close(fd) != 0 && !failure) {
            const int error = errno;
            logger()->warn("Failed to extract to {}: {}", text::display(item.target), text::os_error(error));
            failure = std::make_exception_ptr(os_failure("Failed to write", item.target, error));
        }
        if (failure) {
            // A part of a file is no file: it must not pass for the entry.
            std::error_code ec;
            fs::remove(item.target, ec);
            job.fail(1, failure, name);
            continue;
        }
        // fetch_add returns the old value, so each thread gets a number of its own and no step is
        // sent twice. With 45 files all written, messages go out at 20, 40 and 45.
        const std::uint32_t d = job.done.fetch_add(1) + 1;
        if (d % 20 == 0 || d == job.total) progress::emit(job.operation_id, d, job.total, Phase::Extracting);
    }
}

// Uses the last component alone: "a/b.zip" gives "b.zip", and archives of the same file name in
// different folders share one id.
std::string operation_id(const fs::path& archive_path) {
    const fs::path name = archive_path.filename();
    if (name.empty() || name == "." || name == "..") return {};
    return text::display(name);
}

model::Installation import_archive(const fs::path& archive_path, const std::string& operation_id,
                                   const cancellation::CancelWatch& cancel) {
    // Checked before the temporary folder is made, so a wrong path leaves nothing to clean up.
    struct stat st {};
    const bool exists = ::stat(archive_path.c_str(), &st) == 0;
    if (!exists || !S_ISREG(st.st_mode)) {
        // One that is not there is a missing file; a folder, a device, is no archive.
        const ErrorKind kind = exists ? ErrorKind::Invalid : kind_of_errno(errno);
        throw SubjectError("Path is not a file", ErrorClass{kind, 0}, text::display(archive_path));
    }
    std::error_code ec;

    // In the launcher's own folder, never in a game folder: what a kill
    // leaves there is provably the launcher's, and goes at the next start.
    const fs::path own = config::folders::temp_dir();
    fs::create_directories(own, ec);
    if (ec) logger()->warn("Failed to create {}: {}", text::display(own), text::os_error(ec));
    const fs::path temp = create_own_temp_dir(own);
    // Must follow the creation directly: from here on, every throw below removes the folder.
    const TempScope scope(temp, operation_id);

    const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_failure("Failed to open the archive", archive_path, errno);
    std::optional<zip::Archive> archive;
    try {
        archive.emplace(zip::Archive::from_fd(fd));
    } catch (const std::exception& e) {
        ::close(fd);
        throw Error(fmt::format("Failed to read archive: {}", e.what()), classify(e));
    }
    ::close(fd);
    progress::emit(operation_id, 0, 0, Phase::Reading);

    // Later entries of the same name win, as they would written one by one.
    std::vector<WorkItem> work;
    // Maps each target to its position in `work`. If entries 2 and 7 have the same path, the item
    // made for 2 stays in place and its index becomes 7, so one path is written once, by one
    // chunk.
    std::map<fs::path, std::size_t> slot_of;
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < archive->size(); ++i) {
        if (cancel.is_cancelled()) throw Error("cancelled", ErrorKind::Cancelled);
        const auto& entry = archive->entry(i);
        if (is_special(entry)) {
            logger()->info("Skipped {} in the archive: not a file or folder", entry.name);
            continue;
        }
        const auto name = enclosed_name(entry.name);
        // A name that leads outside is left out without failing the import.
        if (!name) continue;
        const fs::path target = temp / *name;
        if (is_folder_entry(entry)) {
            folders.insert(target);
            continue;
        }
        // A name such as "a/.." resolves to the extraction folder itself, which leaves no file to
        // write.
        if (name->empty()) continue;
        // Archives need not list their folders, so each file brings its parent along.
        folders.insert(target.parent_path());
        if (const auto [it, fresh] = slot_of.emplace(target, work.size()); !fresh)
            work[it->second].entry = i;
        else
            work.push_back({i, target});
    }
    // The recorded sizes are what the streams may yield at most, so their sum
    // bounds the extraction: one that cannot fit is refused before it starts.
    std::vector<bool> written(archive->size(), false);
    // Marks the entries that will really be written; a duplicate that was replaced does not count
    // towards the needed space.
    for (const auto& item : work) written[item.entry] = true;
    paths::require_free_space(temp, zip::recorded_total(*archive, [&](std::size_t i) { return written[i]; }),
                              "the archive's content");
    // Finished before the chunks start, because they create files but no folders. A failure is
    // just logged here: the files meant for that folder then fail to open and are counted.
    for (const auto& folder : folders) {
        fs::create_directories(folder, ec);
        if (ec) logger()->warn("Failed to create {}: {}", text::display(folder), text::os_error(ec));
    }
    archive.reset();

    ExtractionJob job;
    job.archive_path = archive_path;
    job.cancel = cancel;
    job.total = saturated(work.size());
    job.operation_id = operation_id;
    progress::emit(operation_id, 0, job.total, Phase::Extracting);
    if (!work.empty()) {
        const std::size_t threads = std::max(1u, runtime::parallel_worker_count());
        // Rounds up so that there are at most as many chunks as workers: 10 files on 4 workers
        // give a size of 3 and chunks of 3, 3, 3 and 1.
        const std::size_t size = std::max<std::size_t>(1, (work.size() + threads - 1) / threads);
        std::vector<std::span<const WorkItem>> chunks;
        for (std::size_t at = 0; at < work.size(); at += size)
            chunks.emplace_back(work.data() + at, std::min(size, work.size() - at));
        // The spans point into `work`, which must not change until this returns.
        runtime::parallel_map(chunks, [&](std::span<const WorkItem> chunk) {
            extract_chunk(job, chunk);
            return true;
        });
    }
    // Asked before the failures: a cancelled chunk returns early without counting its remaining
    // files, so neither counter would reveal the gap.
    if (cancel.is_cancelled()) throw Error("cancelled", ErrorKind::Cancelled);
    if (const std::exception_ptr failure = job.failure()) std::rethrow_exception(failure);
    progress::emit(operation_id, job.total, job.total, Phase::Copying);

    const auto found = find_instance(temp);
    if (!found) throw Error("Unsupported modpack format", ErrorKind::Unsupported);
    logger()->info("Importing {} archive {}", found->layout->kind.name(), text::display(archive_path));
    // The extraction folder is the root: whatever the layout reads beside the
    // instance (an icon folder) must come from the archive too.
    const DownloadedLayout layout(*found->layout->layout);
    auto imported = source::import_from_dir(layout, temp, found->folder, true);
    // Missing files do not fail the import; the installation is still returned and the number is
    // logged.
    if (imported.missing > 0)
        logger()->error("Imported archive {} with {} file(s) missing", text::display(archive_path),
                        imported.missing);
    return std::move(imported.installation);
}

}  // namespace wrenfold::installation::import::archive
