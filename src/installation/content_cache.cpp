#include "installation/content_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "config/folders.hpp"
#include "installation/content_listing.hpp"
#include "installation/logger.hpp"
#include "installation/registry.hpp"
#include "installation/resource_store/placement.hpp"
#include "platform/desktop/open.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/journal/journal.hpp"
#include "platform/json/codec.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/folder_entries.hpp"
#include "platform/paths/read_bounded.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/watch/dir_watcher.hpp"

namespace wrenfold::installation::content_cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDisabled = ".disabled";

// The most a cache file may hold. The cache of a folder of 10,000 mods is
// about 2.6 MB; a larger file is refused by its size before it is read, as if
// there were none (read_cache_text, CacheRead::open), and the next listing
// writes it afresh.
constexpr std::uint64_t kMaxCacheBytes = 64ull << 20;

// Whether `path` lies in `folder`, compared component by component.
bool within(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (p == path.end() || *f != *p) return false;
    }
    return true;
}

fs::path guarded_join(const fs::path& folder, std::string_view name) {
    reject_unsafe_filename(name);
    fs::path joined = folder / fs::path(std::string(name));
    if (!within(folder, joined)) throw Error("Path traversal detected", ErrorKind::Invalid);
    return joined;
}

bool exists_following_links(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// NUL ends a path at the system call, so "a.jar\0" would name "a.jar"; the
// other control bytes have no place in a content file's name either.
bool has_control_byte(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string strip_all(std::string_view name, std::string_view suffix) {
    while (!suffix.empty() && name.ends_with(suffix)) name.remove_suffix(suffix.size());
    return std::string(name);
}

// The last component of a chosen path as Rust-like file names see it:
// trailing "/" and "." ignored; none for ".." or the root.
std::optional<fs::path> chosen_file_name(const fs::path& chosen) {
    fs::path p = chosen;
    while (!p.empty()) {
        const fs::path name = p.filename();
        if (name.empty() || name == ".") {
            if (p == p.parent_path()) return std::nullopt;  // the root
            p = p.parent_path();
            continue;
        }
        if (name == "..") return std::nullopt;
        return name;
    }
    return std::nullopt;
}

std::uint64_t to_millis(const struct timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

}  // namespace

std::optional<fs::path> content_folder(std::string_view id, std::string_view folder_name) {
    auto installation = get_installation(id);
    if (!installation) return std::nullopt;
    return installation->game_directory_path() / fs::path(std::string(folder_name));
}

fs::path require_content_folder(std::string_view id, std::string_view folder_name) {
    auto dir = content_folder(id, folder_name);
    if (!dir) throw installation_not_found(id);
    return *dir;
}

void open_content_folder(std::string_view id, std::string_view folder_name) {
    const auto dir = content_folder(id, folder_name);
    if (!dir) return;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) logger()->error("Failed to create {} directory: {}", folder_name, text::os_error(ec));
    desktop::open_path(*dir);
}

void reject_unsafe_filename(std::string_view name) {
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos || has_control_byte(name))
        throw Error("Invalid filename", ErrorKind::Invalid);
}

fs::path listed_file(const fs::path& folder, std::string_view name) {
    fs::path joined = guarded_join(folder, name);
    if (name.find(kReplacement) == std::string_view::npos || exists_following_links(joined)) return joined;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return joined;
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, &::closedir);
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view raw = entry->d_name;
        if (text::is_valid_utf8(raw) || text::lossy_utf8(raw) != name) continue;
        // Acting on either of two files could be acting on the wrong one.
        if (found) throw Error(fmt::format("Several files are listed as {}", name));
        found = std::string(raw);
    }
    return found ? folder / fs::path(*found) : joined;
}

void delete_content_file(const fs::path& folder, std::string_view name) {
    const fs::path path = listed_file(folder, name);
    if (!exists_following_links(path)) return;
    if (::unlink(path.c_str()) != 0) throw os_failure("", path, errno);
}

std::string toggle_content_file(const fs::path& folder, std::string_view name) {
    const fs::path path = listed_file(folder, name);
    if (!exists_following_links(path)) throw Error(fmt::format("File not found: {}", name));
    const std::string raw = path.filename().native();
    std::string new_name = raw.ends_with(kDisabled) ? strip_all(raw, kDisabled) : raw + ".disabled";
    const fs::path target = folder / fs::path(new_name);
    // Never onto an existing name: both files stay.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        throw os_failure("", path, errno);
    return text::lossy_utf8(new_name);
}

void show_content_file(const fs::path& folder, std::string_view name) {
    fs::path path;
    try {
        path = listed_file(folder, name);
    } catch (const Error&) {
        return;
    }
    if (!exists_following_links(path)) return;
    if (!path.has_filename()) path = path.parent_path();  // the empty name: the folder itself
    const fs::path parent = path.parent_path();
    if (parent.empty()) return;
    desktop::open_path(parent);
}

namespace {

// One chosen file placed under a temporary name beside its own.
struct Staged {
    std::string chosen;
    fs::path temp;
    fs::path destination;
    bool swapped = false;  // renamed by exchange: `temp` now holds what was at `destination`
};

void discard(const fs::path& path) {
    if (const int rc = paths::remove_tree(path); rc != 0 && rc != ENOENT)
        logger()->warn("Failed to remove {}: {}", text::quoted(path), text::os_error(rc));
}

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr std::string_view kAddKind = "add";
constexpr std::string_view kStagePrefix = ".wf-add-";
// What resource_store::place writes a copy to before it takes its name.
constexpr std::string_view kPlacingPrefix = ".wf-write-";

// One file of an add as its record keeps it: the temporary name and the
// name it takes, and, once placed, which file the add put there.
struct AddStep {
    std::string temp;
    std::string name;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;

    static constexpr std::string_view json_name = "AddStep";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using json::field;
        using S = AddStep;
        return std::tuple{field<&S::temp>("temp").required(), field<&S::name>("name").required(),
                          field<&S::dev>("dev"), field<&S::ino>("ino")};
    }
};

// The record an add keeps while it runs ("add-<random>.json" among the
// operations' records). "staging": only temporary names were written;
// "naming": the files are placed and take their names, an older file of the
// name waiting at the temporary one; "done": every name is given, what
// waits at a temporary name is what the add replaced.
struct AddRecord {
    std::string folder;
    std::string phase;
    std::vector<AddStep> steps;
    // Who placed the copies, and since when: what a placement left half
    // written under its own temporary name is known by them.
    std::int64_t pid = 0;
    std::int64_t since = 0;

    static constexpr std::string_view json_name = "AddRecord";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using json::field;
        using R = AddRecord;
        return std::tuple{field<&R::folder>("folder").required(), field<&R::phase>("phase").required(),
                          field<&R::steps>("steps"), field<&R::pid>("pid"), field<&R::since>("since")};
    }
};

// Whether `st` is the file the add placed for `step`.
bool placed_by(const AddStep& step, const struct stat& st) {
    return step.ino != 0 && static_cast<std::uint64_t>(st.st_dev) == step.dev &&
           static_cast<std::uint64_t>(st.st_ino) == step.ino;
}

// Gives `staged` its own name; what was there of the same kind waits at the
// temporary name until the command is done. Throws the failure's text.
void take_name(Staged& staged) {
    if (::renameat2(AT_FDCWD, staged.temp.c_str(), AT_FDCWD, staged.destination.c_str(), RENAME_NOREPLACE) == 0)
        return;
    int code = errno;
    if (code == EEXIST) {
        const bool folder = is_folder(staged.temp);
        if (folder != is_folder(staged.destination)) {
            code = folder ? ENOTDIR : EISDIR;
        } else if (::renameat2(AT_FDCWD, staged.temp.c_str(), AT_FDCWD, staged.destination.c_str(),
                               RENAME_EXCHANGE) == 0) {
            staged.swapped = true;
            return;
        } else {
            code = errno;
        }
    }
    throw Error(fmt::format("Failed to copy {}: {}", staged.chosen, text::os_error(code)), kind_of_errno(code));
}

// Takes back what a failed add placed: the names given go back to what they
// were, the temporary files go.
void take_back(std::vector<Staged>& staged, std::size_t named) {
    for (std::size_t i = named; i-- > 0;) {
        Staged& s = staged[i];
        if (s.swapped) {
            if (::renameat2(AT_FDCWD, s.temp.c_str(), AT_FDCWD, s.destination.c_str(), RENAME_EXCHANGE) != 0)
                logger()->error("Failed to put {} back: {}", text::quoted(s.destination), text::last_os_error());
        } else {
            (void)::rename(s.destination.c_str(), s.temp.c_str());
        }
    }
    for (const Staged& s : staged) discard(s.temp);
}

AddRecord add_record(const fs::path& folder, std::string_view phase, const std::vector<Staged>& staged,
                     std::int64_t since) {
    AddRecord record{folder.string(), std::string(phase), {}, ::getpid(), since};
    for (const Staged& s : staged) {
        AddStep step{s.temp.filename().string(), s.destination.filename().string()};
        struct stat st {};
        if (phase != "staging" && ::lstat(s.temp.c_str(), &st) == 0) {
            step.dev = static_cast<std::uint64_t>(st.st_dev);
            step.ino = static_cast<std::uint64_t>(st.st_ino);
        }
        record.steps.push_back(std::move(step));
    }
    return record;
}

// A name an add's record may hold: one entry right in its folder.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Undoes an add a kill cut short before it was done, or finishes one that
// was: the names go back to what they were before it, and nothing but the
// add's own copies goes. True when the record is handled.
bool recover_add(const AddRecord& record) {
    const fs::path folder(record.folder);
    if (!folder.is_absolute()) return true;
    bool whole = true;
    for (auto it = record.steps.rbegin(); it != record.steps.rend(); ++it) {
        const AddStep& step = *it;
        if (!plain_name(step.name) || !plain_name(step.temp) || !step.temp.starts_with(kStagePrefix)) continue;
        const fs::path temp = folder / step.temp;
        const fs::path named = folder / step.name;
        struct stat at_temp {}, at_name {};
        const bool has_temp = ::lstat(temp.c_str(), &at_temp) == 0;
        const bool has_name = ::lstat(named.c_str(), &at_name) == 0;
        if (record.phase == "staging" || record.phase == "done") {
            // Before naming the temporary names hold only the add's copies;
            // once done, only what the add replaced.
            if (has_temp) discard(temp);
        } else if (has_temp && placed_by(step, at_temp)) {
            discard(temp);  // never got its name
        } else if (has_temp) {
            // Exchanged: the older file waits at the temporary name.
            if (has_name && placed_by(step, at_name) &&
                ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, named.c_str(), RENAME_EXCHANGE) == 0) {
                discard(temp);
            } else {
                logger()->error("Failed to put {} back from {}: {}", text::quoted(named), text::quoted(temp),
                                text::last_os_error());
                whole = false;
            }
        } else if (has_name && placed_by(step, at_name)) {
            discard(named);  // had the name to itself
        }
    }
    // A copy cut short in the placement's own temporary file.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (paths::is_unique_temp_name_of(it->path().filename().string(), kPlacingPrefix, record.pid, record.since))
            discard(it->path());
    if (const int rc = paths::fsync_directory(folder); rc != 0 && rc != ENOENT) {
        logger()->warn("Failed to sync {}: {}", text::quoted(folder), text::os_error(rc));
        whole = false;
    }
    return whole;
}

}  // namespace

void recover_interrupted_adds(const fs::path& root) {
    for (const fs::path& path : journal::leftovers(root, kAddKind)) {
        bool done = true;
        if (const auto record = journal::read<AddRecord>(path)) {
            try {
                done = recover_add(*record);
            } catch (const std::exception& e) {
                logger()->error("Failed to take back the files added to {}: {}", text::quoted(fs::path(record->folder)),
                                e.what());
                done = false;
            }
        } else {
            logger()->warn("Skipped the unreadable record {}", text::quoted(path));
        }
        if (done) journal::remove_record(path);
    }
}

void add_content_files(const fs::path& folder, const std::vector<std::string>& paths) {
    if (!exists_following_links(folder)) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw os_failure("", folder, ec);
    }
    // Through the store wherever one can link there: the setting is the downloads' alone.
    const auto domain = resource_store::domain_for(folder.parent_path(), folder);
    // Each file is placed under a temporary name, and takes its own only once
    // all of them are durable: a power cut never lists a file whose bytes did
    // not reach the disk, and a failure takes back all this command placed.
    std::vector<Staged> staged;
    for (const auto& chosen : paths) {
        const fs::path source(chosen);
        const auto name = chosen_file_name(source);
        if (!name) continue;
        // A NUL would end both paths early and copy another file under another name.
        if (chosen.find('\0') != std::string::npos || has_control_byte(name->native()))
            throw Error(fmt::format("Failed to copy {}: Invalid filename", text::quoted(std::string_view(chosen))),
                        ErrorKind::Invalid);
        const fs::path destination = folder / *name;
        struct stat src {}, dst {};
        if (::stat(source.c_str(), &src) == 0 && ::stat(destination.c_str(), &dst) == 0 &&
            src.st_dev == dst.st_dev && src.st_ino == dst.st_ino)
            continue;  // already in place: a plain copy would first destroy it
        staged.push_back({chosen, folder / paths::unique_temp_name(std::string(kStagePrefix)), destination});
    }
    if (staged.empty()) return;
    // Written before the first copy: a kill at any point is taken back at the next start.
    const std::int64_t since =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    journal::Entry record = journal::Entry::begin(config::folders::operations_dir(), kAddKind,
                                                  add_record(folder, "staging", staged, since));
    std::size_t named = 0;
    try {
        for (const Staged& s : staged) {
            try {
                resource_store::place(resource_store::PlacementSource::from_path(fs::path(s.chosen)), s.temp, domain,
                                      s.destination.filename());
            } catch (const std::system_error& e) {
                throw SubjectError(fmt::format("Failed to copy {}: {}", s.chosen, text::os_error(e.code())),
                                   classify(e), text::display(s.destination.filename()));
            }
        }
        // Answered only once the copies are durable: a power cut never takes
        // back files the player was told are in.
        const fs::path written[] = {folder};
        download::sync_file_systems(written);
        record.update(add_record(folder, "naming", staged, since));
        for (; named < staged.size(); ++named) take_name(staged[named]);
        if (const int rc = paths::fsync_directory(folder); rc != 0)
            throw SubjectError(fmt::format("Failed to sync {}: {}", text::quoted(folder), text::os_error(rc)),
                               ErrorClass{kind_of_errno(rc), 0}, text::display(folder));
        record.update(add_record(folder, "done", staged, since));
    } catch (...) {
        take_back(staged, named);
        record.finish();
        throw;
    }
    for (const Staged& s : staged)
        if (s.swapped) discard(s.temp);
    record.finish();
}

std::map<std::string, CachedOrigin> load_cache(const fs::path& cache_file) {
    return load_entries<CachedOrigin>(cache_file);
}

ContentInventory content_inventory(const std::optional<fs::path>& folder, const ListingRule& rule,
                                   const std::map<std::string, CachedOrigin>& origins) {
    ContentInventory inventory;
    if (!folder || !detail::folder_exists(*folder)) return inventory;
    const auto files = list_content_files(*folder, rule).value_or(std::vector<ContentFileInfo>{});
    for (const auto& f : files) {
        if (!f.enabled) continue;
        std::string display = strip_all(f.file_name, rule.suffix);
        const auto o = origins.find(f.file_name);
        if (o == origins.end()) {
            inventory.local_only.push_back(std::move(display));
            continue;
        }
        const CachedOrigin& c = o->second;
        if (!c.name.empty()) display = c.name;
        if (c.source && c.project_id && c.version_id && !c.version_id->empty()) {
            inventory.shared.push_back({f.file_name, std::move(display), *c.source, *c.project_id, *c.version_id});
        } else {
            inventory.local_only.push_back(std::move(display));
        }
    }
    return inventory;
}

ContentInventory content_inventory(const std::optional<fs::path>& folder, const ListingRule& rule,
                                   std::string_view cache_file_name) {
    if (!folder) return {};
    return content_inventory(folder, rule, load_cache(*folder / std::string(cache_file_name)));
}

mods::ModCacheUpdate origin_update(std::string_view file_name, const mods::ModOriginRef& origin,
                                   std::optional<std::string_view> version, std::optional<std::string_view> authors) {
    auto text = [](std::optional<std::string_view> v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return std::string(*v);
    };
    mods::ModCacheUpdate u;
    u.file_name = std::string(file_name);
    u.project_id = std::string(origin.project_id);
    u.source = std::string(origin.source);
    u.version_id = text(origin.version_id);
    u.icon_url = text(origin.icon_url);
    u.website_url = text(origin.website_url);
    u.version = text(version);
    u.authors = text(authors);
    return u;
}

namespace detail {
bool folder_exists(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

bool file_exists(const fs::path& p) { return exists_following_links(p); }

std::size_t distinct(std::vector<const void*> records) {
    std::sort(records.begin(), records.end());
    return static_cast<std::size_t>(std::unique(records.begin(), records.end()) - records.begin());
}
}  // namespace detail

// ---- the listing rule -------------------------------------------------------

std::string file_stem(std::string_view name, std::string_view suffix) {
    return strip_all(strip_all(name, kDisabled), suffix);
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_size), to_millis(st.st_mtim)};
}

namespace {

// Whether the name lower-cases to "optifine...". Lower-casing is per
// character here, so an ASCII start decides alone; anything else goes
// through the full mapping.
bool starts_with_optifine(std::string_view name) {
    constexpr std::string_view kPrefix = "optifine";
    if (name.size() < kPrefix.size()) return false;
    const std::string_view head = name.substr(0, kPrefix.size());
    if (std::all_of(head.begin(), head.end(), [](unsigned char c) { return c < 0x80; }))
        return text::iequals(head, kPrefix);
    return unicode::to_lower(name).starts_with(kPrefix);
}

}  // namespace

std::optional<std::vector<ContentFileInfo>> list_content_files(const fs::path& folder, const ListingRule& rule) {
    auto entries = paths::read_folder(folder);
    if (!entries) return std::nullopt;  // a partial list would drop cached origins
    return list_content_files(folder, *entries, rule);
}

std::vector<ContentFileInfo> list_content_files(const fs::path& folder, const std::vector<paths::FolderEntry>& entries,
                                                const ListingRule& rule) {
    const std::string disabled_suffix = std::string(rule.suffix) + std::string(kDisabled);
    std::vector<ContentFileInfo> files;
    files.reserve(entries.size());
    for (const paths::FolderEntry& entry : entries) {
        if (entry.is_folder || entry.stat_error != 0 || !S_ISREG(entry.st.st_mode)) continue;
        std::string name = text::lossy_utf8(entry.name);
        if (!name.ends_with(rule.suffix) && !name.ends_with(disabled_suffix)) continue;
        if (rule.drop_optifine && starts_with_optifine(name)) continue;
        if (entry.st.st_mtim.tv_sec < 0) continue;
        ContentFileInfo info;
        info.path = folder / fs::path(entry.name);
        info.size = static_cast<std::uint64_t>(entry.st.st_size);
        info.modified_at = to_millis(entry.st.st_mtim);
        info.enabled = !name.ends_with(kDisabled);
        info.file_name = std::move(name);
        files.push_back(std::move(info));
    }
    return files;
}

// ---- cache files ------------------------------------------------------------

std::unique_lock<std::mutex> lock_cache_file(const fs::path& cache_file) {
    static std::mutex registry_mutex;
    static std::unordered_map<std::string, std::unique_ptr<std::mutex>> registry;
    std::error_code ec;
    fs::path key = fs::absolute(cache_file, ec);
    if (ec) key = cache_file;
    std::mutex* m;
    {
        std::lock_guard lock(registry_mutex);
        auto& slot = registry[key.lexically_normal().string()];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    return std::unique_lock(*m);
}

namespace {

void log_too_large(const fs::path& cache_file) {
    logger()->warn("Ignoring the cache {}: it holds more than the {} bytes a cache may; it is written afresh",
                   text::quoted(cache_file), kMaxCacheBytes);
}

}  // namespace

std::optional<std::string> read_cache_text(const fs::path& cache_file) {
    try {
        return paths::read_file(cache_file, kMaxCacheBytes);
    } catch (const paths::ReadError& e) {
        if (e.code() == EFBIG) log_too_large(cache_file);
        return std::nullopt;
    }
}

namespace {

std::int64_t nanos(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::optional<CacheRead> CacheRead::open(const fs::path& cache_file) {
    CacheRead r;
    r.fd_ = ::open(cache_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (r.fd_ < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(r.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCacheBytes) {
        log_too_large(cache_file);
        return std::nullopt;
    }
    r.dev_ = st.st_dev;
    r.ino_ = st.st_ino;
    r.size_ = static_cast<std::uint64_t>(st.st_size);
    r.mtime_ns_ = nanos(st.st_mtim);
    r.ctime_ns_ = nanos(st.st_ctim);
    r.bytes_.resize(r.size_);
    std::size_t got = 0;
    while (got < r.bytes_.size()) {
        const ssize_t n = ::read(r.fd_, r.bytes_.data() + got, r.bytes_.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Grown or shrunk while it was read: what was read is still all there is to take.
    r.bytes_.resize(got);
    if (got == r.size_) {
        char extra = 0;
        const ssize_t n = ::read(r.fd_, &extra, 1);
        if (n > 0) r.size_ = ~std::uint64_t(0);  // longer than it said: never taken as current
    }
    return r;
}

CacheRead::CacheRead(CacheRead&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      bytes_(std::move(o.bytes_)),
      dev_(o.dev_),
      ino_(o.ino_),
      size_(o.size_),
      mtime_ns_(o.mtime_ns_),
      ctime_ns_(o.ctime_ns_) {}

CacheRead::~CacheRead() {
    if (fd_ >= 0) ::close(fd_);
}

bool CacheRead::current(const fs::path& cache_file) const {
    struct stat st {};
    if (::stat(cache_file.c_str(), &st) != 0) return false;
    return st.st_dev == dev_ && st.st_ino == ino_ && static_cast<std::uint64_t>(st.st_size) == size_ &&
           size_ == bytes_.size() && nanos(st.st_mtim) == mtime_ns_ && nanos(st.st_ctim) == ctime_ns_;
}

void write_cache_text(const fs::path& cache_file, const std::string& bytes) {
    write_cache_text(cache_file, bytes, read_cache_text(cache_file));
}

void write_cache_text(const fs::path& cache_file, const std::string& bytes, const std::optional<std::string>& current) {
    if (current && *current == bytes) return;
    (void)paths::write_atomically(cache_file, bytes, paths::temp_beside(cache_file), 0644);
}

namespace {

// Pieces gather into reads and writes of about this size.
constexpr std::size_t kPieceBlock = std::size_t{64} << 10;

// Whether `cache_file` holds exactly what `produce` gives, read a block at a
// time; the producing stops at the first difference.
bool holds_already(const fs::path& cache_file, const CachePieces& produce) {
    const int fd = ::open(cache_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::string block;
    std::size_t at = 0;
    const auto refill = [&] {
        block.resize(kPieceBlock);
        at = 0;
        for (;;) {
            const ssize_t n = ::read(fd, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            block.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (n < 0) same = false;
            return;
        }
    };
    if (same)
        produce([&](std::string_view piece) {
            while (same && !piece.empty()) {
                if (at == block.size()) refill();
                if (block.empty()) same = false;
                if (!same) break;
                const std::size_t n = std::min(piece.size(), block.size() - at);
                same = std::memcmp(piece.data(), block.data() + at, n) == 0;
                piece.remove_prefix(n);
                at += n;
            }
            return same;
        });
    if (same && at == block.size()) refill();
    same = same && block.empty();  // and nothing follows
    ::close(fd);
    return same;
}

}  // namespace

void write_cache_pieces(const fs::path& cache_file, const CachePieces& produce, bool differs) {
    if (!differs && holds_already(cache_file, produce)) return;
    std::string block;
    const auto write = [&](const paths::AppendPiece& append) {
        int code = 0;
        produce([&](std::string_view piece) {
            block += piece;
            if (block.size() >= kPieceBlock) {
                code = append(block);
                block.clear();
            }
            return code == 0;
        });
        if (code == 0 && !block.empty()) code = append(block);
        return code;
    };
    (void)paths::write_atomically_with(cache_file, write, paths::temp_beside(cache_file), 0644);
}

// ---- watching ------------------------------------------------------------------

WatcherRegistry& MODS_WATCHERS() {
    static auto* registry = new WatcherRegistry;  // never destroyed: helper threads may outlive main
    return *registry;
}
WatcherRegistry& RESOURCEPACKS_WATCHERS() {
    static auto* registry = new WatcherRegistry;
    return *registry;
}
WatcherRegistry& SHADERS_WATCHERS() {
    static auto* registry = new WatcherRegistry;
    return *registry;
}

namespace {

constexpr auto kNotifyDelay = std::chrono::milliseconds(500);

std::mutex probe_mutex;
std::shared_ptr<WatchProbe>& probe_slot() {
    static auto* probe = new std::shared_ptr<WatchProbe>;  // never destroyed, like the registries
    return *probe;
}
std::shared_ptr<WatchProbe> current_probe() {
    std::lock_guard lock(probe_mutex);
    return probe_slot();
}

struct WatchContext {
    util::window::AppHandle app;
    std::string id;
    FileNameTest test;
    std::shared_ptr<std::atomic<bool>> pending;
    std::string event;
};

void notify_later(const WatchContext& c) {
    try {
        std::thread([app = c.app, id = c.id, pending = c.pending, event = c.event, probe = current_probe()] {
            if (probe)
                probe->wait(kNotifyDelay);
            else
                std::this_thread::sleep_for(kNotifyDelay);
            pending->exchange(false);
            if (!util::window::is_event_name(event)) return;
            try {
                app.emit(event, json::to_text(id));
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no notification: clear the flag so later changes still count.
        c.pending->store(false);
    }
}

void on_event(const WatchContext& c, const watch::DirEvent& e) {
    if (e.error) return;
    switch (e.kind) {
        case watch::EventKind::Create:
        case watch::EventKind::Modify:
        case watch::EventKind::Attributes:
        case watch::EventKind::Rename:
        case watch::EventKind::Remove:
            break;
        default:
            return;
    }
    const bool relevant = std::any_of(e.paths.begin(), e.paths.end(), [&](const fs::path& p) {
        return c.test(text::lossy_utf8(p.filename().native()));
    });
    if (!relevant) return;
    bool expected = false;
    const bool starts = c.pending->compare_exchange_strong(expected, true);  // else one is scheduled already
    if (const auto probe = current_probe()) probe->changed(e, starts);
    if (starts) notify_later(c);
}

}  // namespace

void watch_content_dir(std::string_view id, const util::window::AppHandle& app, const fs::path& folder,
                       WatcherRegistry& registry, FileNameTest test, std::string_view event) {
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec) {
        ec.clear();
        fs::create_directories(folder, ec);
        if (ec) throw os_failure("", folder, ec);
    }
    {
        std::unique_ptr<watch::DirWatcher> old;
        {
            std::lock_guard lock(registry.mutex);
            if (auto it = registry.watchers.find(std::string(id)); it != registry.watchers.end()) {
                old = std::move(it->second);
                registry.watchers.erase(it);
            }
        }
        // `old` is stopped here, outside the lock.
    }
    WatchContext context{app, std::string(id), test, std::make_shared<std::atomic<bool>>(false), std::string(event)};
    auto watcher = watch::DirWatcher::create([context](const watch::DirEvent& e) { on_event(context, e); });
    watcher->watch(folder);
    std::unique_ptr<watch::DirWatcher> replaced;
    {
        std::lock_guard lock(registry.mutex);
        auto& slot = registry.watchers[std::string(id)];
        replaced = std::move(slot);
        slot = std::move(watcher);
    }
}

void replace_watch_probe(std::shared_ptr<WatchProbe> probe) {
    std::lock_guard lock(probe_mutex);
    probe_slot() = std::move(probe);
}

void unwatch_content_dir(std::string_view id, WatcherRegistry& registry) {
    std::unique_ptr<watch::DirWatcher> old;
    {
        std::lock_guard lock(registry.mutex);
        auto it = registry.watchers.find(std::string(id));
        if (it == registry.watchers.end()) return;
        old = std::move(it->second);
        registry.watchers.erase(it);
    }
}

}  // namespace wrenfold::installation::content_cache
