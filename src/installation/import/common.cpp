#include "installation/import/common.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "installation/commands.hpp"
#include "installation/import/recovery.hpp"
#include "installation/registry.hpp"
#include "installation/resource_store/placement.hpp"
#include "installation/resource_store/reconcile.hpp"
#include "platform/base64/base64.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/unicode/unicode.hpp"
#include "util/file/file_util.hpp"

namespace wrenfold::installation::import::common {

namespace fs = std::filesystem;
namespace store = resource_store;
using store::Domain;

namespace {

const auto& logger() {
    static const auto log = log::get("installation::import::common");
    return log;
}

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
constexpr std::uintmax_t kMaxIconBytes = 1024 * 1024;

void add_saturating(std::uint32_t& n, std::uint64_t more) {
    n = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{n} + more, kMaxCount));
}

using text::ascii_lower;

// The lower-cased extension without its dot; none without one or when it is not UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() < 2 || !text::is_valid_utf8(ext)) return std::nullopt;
    return ascii_lower(ext.substr(1));
}

// Regular files (following links) of a folder that `wanted` accepts; 0 when
// it cannot be listed.
template <class Pred>
std::uint32_t count_entries(const fs::path& folder, Pred wanted) {
    std::uint32_t n = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (wanted(*it) && n < kMaxCount) ++n;
    }
    return n;
}

fs::path canonical_or_given(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
}

// Resolved as far as it exists: a folder still to be made below a link
// compares by where it will really be.
fs::path resolved_or_given(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec) c = p.lexically_normal();
    // "a/b/" names the folder "a/b".
    if (!c.has_filename() && c.has_parent_path()) c = c.parent_path();
    return c;
}

// Whether `inner` lies inside `outer` (or is it), component by component.
bool within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

// A write refused because the file system is full (or the quota used up).
bool is_full(const std::error_code& ec) {
    const auto condition = ec.default_error_condition();
    return condition.category() == std::generic_category() &&
           (condition.value() == ENOSPC || condition.value() == EDQUOT);
}

// Ends a copy that ran out of room: the files after it would fail the same
// way, and an import with part of its files is no import.
struct DiskFull : std::exception {
    const char* what() const noexcept override { return "the disk is full"; }
};

void fail_when_full(const std::error_code& ec) {
    if (is_full(ec)) throw DiskFull();
}

// ---- directory walks that end at link loops --------------------------------------

struct DirId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DirId&) const = default;
};

std::optional<DirId> dir_id(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return DirId{st.st_dev, st.st_ino};
}

// One folder still to walk: its path relative to the walk's root, and the
// folders from the root down to it, to see a link that leads back up.
struct Pending {
    fs::path relative;
    std::vector<DirId> chain;
};

// A directory below `chain`'s last folder that may be walked into: not a
// link back to the folder itself or to one that contains it.
std::optional<Pending> descend(const Pending& parent, const fs::path& path, const fs::path& relative) {
    const auto id = dir_id(path);
    if (!id) return std::nullopt;
    if (std::find(parent.chain.begin(), parent.chain.end(), *id) != parent.chain.end()) {
        logger()->warn("Skipping {} during import: it leads back to a folder that contains it", text::display(path));
        return std::nullopt;
    }
    Pending next{relative, parent.chain};
    next.chain.push_back(*id);
    return next;
}

bool is_dot_name(const fs::path& name) {
    const std::string s = name.string();
    return text::is_valid_utf8(s) && s.starts_with('.');
}

// Finds the store serving each folder a content file goes to: asked once
// per folder, since finding the store reads its registry.
class ContentPlacer {
  public:
    explicit ContentPlacer(Domain domain) : domain_(domain), linking_(store::linking_enabled()) {}

    // Places one file, through the store of its folder when linking is on
    // and a store can link there, else as a plain copy.
    void place(const fs::path& from, const fs::path& to) { place_with(context_for(to.parent_path()), from, to); }

    // The store for the files of `dir`; it stays valid until the next call.
    const store::StoreContext* context_for(const fs::path& dir) {
        if (!linking_) return nullptr;
        if (!cached_dir_ || *cached_dir_ != dir) {
            cached_dir_ = dir;
            cached_ = store::context_for_dir(dir);
        }
        return cached_ ? &*cached_ : nullptr;
    }

    void place_with(const store::StoreContext* context, const fs::path& from, const fs::path& to) const {
        const auto source = store::PlacementSource::from_path(from);
        if (context)
            store::place_in(*context, source, to, domain_);
        else
            store::write_verbatim(source, to);
    }

  private:
    Domain domain_;
    bool linking_;
    std::optional<fs::path> cached_dir_;
    std::optional<store::StoreContext> cached_;
};

// The files of one folder, copied side by side on the parallel pool: a
// jar's digest and copy cost more than its walk, and the files of one
// folder never share a destination.
class FolderBatch {
  public:
    // At most this many files wait at once, so that a folder of millions of
    // files is not held whole.
    static constexpr std::size_t kMaxFiles = 1024;

    FolderBatch(ContentPlacer& placer, std::uint32_t& missing) : placer_(placer), missing_(missing) {}

    // A file of the folder being copied; the batch is flushed before the
    // files of another folder are added.
    void add(fs::path from, fs::path to, fs::path relative) {
        files_.push_back({std::move(from), std::move(to), std::move(relative)});
        if (files_.size() >= kMaxFiles) flush();
    }

    // Copies the files added; a full disk ends the copy with DiskFull once
    // the files already started have ended.
    void flush() {
        if (files_.empty()) return;
        const std::vector<File> files = std::exchange(files_, {});
        const store::StoreContext* context = placer_.context_for(files.front().to.parent_path());
        std::atomic<std::uint32_t> failed{0};
        auto one = [&](std::size_t i) {
            const File& file = files[i];
            try {
                if (is_dot_name(file.to.filename()))
                    fs::copy_file(file.from, file.to, fs::copy_options::overwrite_existing);
                else
                    placer_.place_with(context, file.from, file.to);
            } catch (const std::system_error& e) {
                fail_when_full(e.code());
                logger()->warn("Failed to copy {} during import: {}", text::display(file.relative), e.what());
                failed.fetch_add(1, std::memory_order_relaxed);
            } catch (const std::exception& e) {
                logger()->warn("Failed to copy {} during import: {}", text::display(file.relative), e.what());
                failed.fetch_add(1, std::memory_order_relaxed);
            }
        };
        try {
            runtime::parallel_for(files.size(), one);
        } catch (...) {
            add_saturating(missing_, failed.load());
            throw;
        }
        add_saturating(missing_, failed.load());
    }

  private:
    struct File {
        fs::path from;
        fs::path to;
        fs::path relative;
    };
    ContentPlacer& placer_;
    std::uint32_t& missing_;
    std::vector<File> files_;
};

// Copies a content folder file by file, depth-first; returns the failures.
std::uint32_t copy_content_folder(const fs::path& from_root, const fs::path& to_root, Domain domain) {
    std::uint32_t missing = 0;
    ContentPlacer placer(domain);
    FolderBatch batch(placer, missing);
    std::vector<Pending> stack;
    if (auto root = dir_id(from_root)) stack.push_back({fs::path(), {*root}});
    while (!stack.empty()) {
        const Pending current = std::move(stack.back());
        stack.pop_back();
        const fs::path from_dir = current.relative.empty() ? from_root : from_root / current.relative;
        const fs::path to_dir = current.relative.empty() ? to_root : to_root / current.relative;
        std::error_code ec;
        fs::directory_iterator it(from_dir, ec);
        if (ec) continue;
        std::optional<bool> made_dir;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path name = it->path().filename();
            fs::path relative = current.relative / name;
            std::error_code kind_ec;
            if (it->is_directory(kind_ec)) {
                if (auto next = descend(current, it->path(), relative)) stack.push_back(std::move(*next));
                continue;
            }
            if (!made_dir) {
                std::error_code dir_ec;
                fs::create_directories(to_dir, dir_ec);
                fail_when_full(dir_ec);
                if (dir_ec)
                    logger()->warn("Failed to create {} during import: {}", text::display(to_dir),
                                   text::os_error(dir_ec));
                made_dir = !dir_ec;
            }
            if (!*made_dir) {
                add_saturating(missing, 1);
                continue;
            }
            batch.add(it->path(), to_dir / name, std::move(relative));
        }
        batch.flush();
    }
    return missing;
}

// Copies the tree below `from_root` into `to_root`, keeping files that exist
// there; stops at the first failure and gives its text.
std::optional<std::string> copy_tree_keeping(const fs::path& from_root, const fs::path& to_root) {
    std::vector<Pending> stack;
    const auto root = dir_id(from_root);
    if (!root) return text::last_os_error();
    stack.push_back({fs::path(), {*root}});
    try {
        while (!stack.empty()) {
            const Pending current = std::move(stack.back());
            stack.pop_back();
            const fs::path from_dir = current.relative.empty() ? from_root : from_root / current.relative;
            const fs::path to_dir = current.relative.empty() ? to_root : to_root / current.relative;
            for (const auto& entry : fs::directory_iterator(from_dir)) {
                const fs::path name = entry.path().filename();
                const fs::path to = to_dir / name;
                const auto st = entry.status();  // follows links; a dangling one is "not found"
                if (fs::is_directory(st)) {
                    if (auto next = descend(current, entry.path(), current.relative / name)) {
                        fs::create_directories(to);
                        stack.push_back(std::move(*next));
                    }
                } else if (fs::is_regular_file(st) || !fs::exists(st)) {
                    // copy_file reports a dangling link itself.
                    std::error_code ec;
                    if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) continue;
                    fs::copy_file(entry.path(), to, fs::copy_options::skip_existing);
                }
                // Pipes, sockets and devices are not game files: reading one could block.
            }
        }
    } catch (const std::system_error& e) {
        fail_when_full(e.code());
        return std::string(e.what());
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

constexpr std::uint64_t kBlock = 4096;

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A file's size in whole blocks: small files take a block each.
std::uint64_t in_blocks(std::uint64_t bytes) {
    return add_capped(bytes, kBlock - 1) / kBlock * kBlock;
}

// The regular files and folders below `root` (following links, never round
// a loop) in whole blocks; what cannot be read counts nothing.
std::uint64_t tree_size(const fs::path& root) {
    std::uint64_t total = 0;
    std::vector<std::pair<fs::path, std::vector<DirId>>> stack;
    if (const auto id = dir_id(root)) stack.push_back({root, {*id}});
    while (!stack.empty()) {
        auto [dir, chain] = std::move(stack.back());
        stack.pop_back();
        total = add_capped(total, kBlock);
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st{};
            if (::stat(it->path().c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                const DirId id{st.st_dev, st.st_ino};
                if (std::find(chain.begin(), chain.end(), id) != chain.end()) continue;
                auto next = chain;
                next.push_back(id);
                stack.push_back({it->path(), std::move(next)});
            } else if (S_ISREG(st.st_mode)) {
                total = add_capped(total, in_blocks(static_cast<std::uint64_t>(st.st_size)));
            }
        }
    }
    return total;
}

std::uint64_t file_size_in_blocks(const fs::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return in_blocks(static_cast<std::uint64_t>(st.st_size));
}

// Whether a folder of the source has anything to bring over; a read failure
// is logged and counted.
bool has_content(const fs::path& folder, std::uint32_t& missing) {
    std::error_code ec;
    const bool yes = dir_has_content(folder, ec);
    if (ec) {
        logger()->warn("Failed to read {} during import: {}", text::display(folder), text::os_error(ec));
        add_saturating(missing, 1);
        return false;
    }
    return yes;
}

bool renamed(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec;
}

// A record that the registry's document could not write would make every
// later save of the registry fail: refused before it is added.
void require_storable(const Installation& installation) {
    try {
        (void)json::to_text(installation);
    } catch (const std::exception& e) {
        throw Error(fmt::format("Cannot import {}: {}", text::quoted(std::string_view(installation.name)), e.what()), classify(e));
    }
}

// Takes back a failed import; false when something of it stays (its record
// then stays too, for the next start).
bool undone(const recovery::ImportRecord& record) {
    try {
        recovery::undo(record);
        return true;
    } catch (const std::exception& e) {
        logger()->error("Failed to remove the installation {} of a failed import: {}", record.installation_id,
                        e.what());
        return false;
    }
}

[[noreturn]] void throw_disk_full(const fs::path& folder) {
    throw Error(fmt::format("Not enough free space in {}: the disk is full", text::quoted(folder)));
}

}  // namespace

// ---- counts and icons ------------------------------------------------------------

std::uint32_t count_content_in_dir(const fs::path& folder, std::string_view suffix, std::string_view other_suffix) {
    return count_entries(folder, [&](const fs::directory_entry& e) {
        std::error_code ec;
        if (!e.is_regular_file(ec)) return false;
        const std::string name = unicode::to_lower(text::display(e.path().filename()));
        return name.ends_with(suffix) || name.ends_with(other_suffix);
    });
}

void ExternalInstance::fill_content_counts(const std::optional<fs::path>& game_dir) {
    if (!game_dir) return;
    mod_count = count_content_in_dir(*game_dir / "mods", ".jar", ".jar.disabled");
    resourcepack_count = count_content_in_dir(*game_dir / "resourcepacks", ".zip", ".zip.disabled");
    shaderpack_count = count_content_in_dir(*game_dir / "shaderpacks", ".zip", ".zip.disabled");
    world_count = count_entries(*game_dir / "saves", [](const fs::directory_entry& e) {
        std::error_code ec;
        return e.is_directory(ec);
    });
}

std::optional<std::string> icon_to_data_url(const fs::path& path) {
    const auto ext = extension_of(path);
    if (!ext) return std::nullopt;
    std::string_view mime;
    if (*ext == "png")
        mime = "image/png";
    else if (*ext == "jpg" || *ext == "jpeg")
        mime = "image/jpeg";
    else if (*ext == "webp")
        mime = "image/webp";
    else if (*ext == "svg")
        mime = "image/svg+xml";
    else if (*ext == "ico")
        mime = "image/x-icon";
    else
        return std::nullopt;
    // An icon file comes from another program or an archive: a huge one
    // would be held in every listing and installation record.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxIconBytes) return std::nullopt;
    const auto bytes = paths::try_read_file(path, kMaxIconBytes);
    if (!bytes) return std::nullopt;
    return fmt::format("data:{};base64,{}", mime, base64::encode(*bytes));
}

std::optional<std::string> first_image_in_dir(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        if (!it->is_regular_file(kind_ec)) continue;
        const auto ext = extension_of(it->path());
        if (!ext || (*ext != "png" && *ext != "jpg" && *ext != "jpeg" && *ext != "webp")) continue;
        if (auto url = icon_to_data_url(it->path())) return url;
    }
    return std::nullopt;
}

std::string unreadable::reason(std::string_view key, std::string_view file) {
    std::string out(key);
    out += '|';
    for (const char c : file) {
        if (c == '|')
            out += "\xC2\xA6";  // ¦
        else
            out += c;
    }
    return out;
}

std::string unreadable::reason(std::string_view key) {
    return std::string(key);
}

// ---- the installation --------------------------------------------------------------

bool has_entry(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool resolves_inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path f = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    return within(p, f);
}

Installation build_installation(const ExternalInstance& instance) {
    Installation i;
    i.name = instance.name;
    i.version = instance.minecraft_version;
    if (instance.icon_path) i.icon = model::Image{*instance.icon_path, model::ImageType::File};
    if (instance.modloader) {
        const std::string type = unicode::to_lower(instance.modloader->loader_type);
        std::optional<model::LoaderType> loader;
        if (type == "forge")
            loader = model::LoaderType::Forge;
        else if (type == "neoforge")
            loader = model::LoaderType::NeoForge;
        else if (type == "fabric")
            loader = model::LoaderType::Fabric;
        else if (type == "quilt")
            loader = model::LoaderType::Quilt;
        if (loader) {
            const auto& v = instance.modloader->version;
            i.modloader = model::Modloader{*loader, v.empty() ? std::nullopt : std::optional<std::string>(v)};
        }
    }
    i.java_settings.java_path = instance.java_path;
    i.java_settings.java_args = instance.java_args;
    // A limit of 0 or less is no limit, not a heap of that size.
    if (instance.max_memory && *instance.max_memory > 0) i.java_settings.xms = instance.max_memory;
    i.other_settings.description = instance.notes;
    i.played_time = static_cast<model::u128>(instance.total_played_time) * 1000;
    i.create_time = model::now_millis();
    i.last_launch_time = instance.last_launch_time;
    return i;
}

namespace {

// Places the mods a layout keeps outside the game folder; returns the failures.
std::uint32_t place_further_mods(const fs::path& game_dir, const std::vector<fs::path>& further_mod_files) {
    std::uint32_t missing = 0;
    std::error_code ec;
    const fs::path mods = game_dir / "mods";
    fs::create_directories(mods, ec);
    if (ec) {
        fail_when_full(ec);
        logger()->warn("Failed to create {} during import: {}", text::display(mods), text::os_error(ec));
        add_saturating(missing, further_mod_files.size());
        return missing;
    }
    ContentPlacer placer(Domain::Mods);
    std::set<fs::path> taken;
    for (const auto& file : further_mod_files) {
        if (!file.has_filename()) {
            add_saturating(missing, 1);
            continue;
        }
        const fs::path to = mods / file.filename();
        if (!taken.insert(file.filename()).second) {
            logger()->warn("Two mods import to the same name, keeping the first: {}", text::display(to));
            add_saturating(missing, 1);
            continue;
        }
        if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) continue;
        try {
            placer.place(file, to);
        } catch (const std::system_error& e) {
            fail_when_full(e.code());
            logger()->warn("Failed to copy {} during import: {}", text::display(file), e.what());
            add_saturating(missing, 1);
        } catch (const std::exception& e) {
            logger()->warn("Failed to copy {} during import: {}", text::display(file), e.what());
            add_saturating(missing, 1);
        }
    }
    return missing;
}

}  // namespace

Imported install(Installation installation, const std::optional<fs::path>& source,
                 const std::vector<fs::path>& further_mod_files, bool move_files,
                 const std::function<void(const Installation&)>& last_step, bool skip_saves) {
    require_storable(installation);
    std::error_code ec;
    const bool copying = source && fs::exists(*source, ec);
    // Renames take no room; a copy that cannot fit is refused before anything is made.
    std::uint64_t needed = 0;
    if (!move_files) {
        if (copying) needed = copy_size(*source, skip_saves);
        for (const auto& file : further_mod_files) needed = add_capped(needed, file_size_in_blocks(file));
    }
    recovery::ImportRecord record;
    std::optional<journal::Entry> entry;
    // The new folder is known only once the registry has given the id; it
    // must not be the source nor hold it, and the import's record must be on
    // disk, before anything is made there.
    const auto accept = [&](const Installation& added) {
        const fs::path folder = added.game_directory_path();
        if (copying) require_apart(*source, folder);
        if (needed > 0) paths::require_free_space(folder, needed, "the import");
        // A folder that cannot be examined counts as there: the undo keeps it.
        std::error_code ec;
        const bool made = fs::symlink_status(folder, ec).type() == fs::file_type::not_found;
        record = recovery::ImportRecord{added.id, added.create_time, made};
        entry.emplace(recovery::begin(record));
    };
    Imported out;
    try {
        out.installation = reserve_installation(std::move(installation), accept);
    } catch (const std::exception&) {
        if (entry && undone(record)) entry->finish();
        throw;
    }
    const fs::path game_dir = out.installation.game_directory_path();
    try {
        try {
            if (copying) out.missing = copy_game_files_scoped(*source, game_dir, move_files, skip_saves);
            if (!further_mod_files.empty())
                add_saturating(out.missing, place_further_mods(game_dir, further_mod_files));
        } catch (const DiskFull&) {
            throw_disk_full(game_dir);
        }
        if (last_step) last_step(out.installation);
        // Listed only when whole and durable: until then no list shows a
        // half import, and a power cut cannot take back files it answered for.
        // The launch folder holds what a layout's last step wrote there.
        std::vector<fs::path> written{game_dir};
        if (const fs::path launch = out.installation.launch_directory_path(); fs::is_directory(launch, ec))
            written.push_back(launch);
        download::sync_file_systems(written);
        list_reserved_installation(out.installation);
    } catch (const std::exception& e) {
        // A failed import leaves no installation with part of its files behind.
        const std::string error = e.what();
        const ErrorClass kind = classify(e);
        if (undone(record)) entry->finish();
        release_reserved_installation(out.installation.id);
        throw Error(error, kind);
    }
    entry->finish();
    return out;
}

bool dir_has_content(const fs::path& folder, std::error_code& ec) {
    ec.clear();
    std::error_code kind_ec;
    if (!fs::is_directory(folder, kind_ec)) return false;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    return it != fs::directory_iterator();
}

void require_apart(const fs::path& source, const fs::path& destination) {
    const fs::path src = resolved_or_given(source);
    const fs::path dst = resolved_or_given(destination);
    if (within(src, dst) || within(dst, src))
        throw Error(fmt::format("Source and destination overlap: {} <-> {}", text::display(source),
                                text::display(destination)));
}

namespace {

std::uint32_t copy_scope(const fs::path& source, const fs::path& destination, bool move_files, bool skip_saves) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    fail_when_full(ec);
    std::uint32_t missing = 0;

    for (const Domain domain : store::kDomains) {
        const std::string_view name = store::domain_name(domain);
        const fs::path from = source / name;
        const fs::path to = destination / name;
        if (!has_content(from, missing)) continue;
        if (move_files && renamed(from, to)) {
            if (store::linking_enabled()) store::spawn_background_ingest(destination, domain);
            continue;
        }
        add_saturating(missing, copy_content_folder(from, to, domain));
    }

    for (const std::string_view name : {"saves", "config"}) {
        if (skip_saves && name == "saves") continue;
        const fs::path from = source / name;
        const fs::path to = destination / name;
        if (!has_content(from, missing)) continue;
        if (move_files && renamed(from, to)) continue;
        fs::create_directories(to, ec);
        fail_when_full(ec);
        if (ec) logger()->warn("Failed to create {} during import: {}", text::display(to), text::os_error(ec));
        if (auto error = copy_tree_keeping(from, to)) {
            logger()->warn("Failed to copy {} during import: {}", name, *error);
            add_saturating(missing, 1);
        }
    }

    for (const std::string_view name : {"servers.dat", "options.txt", "optionsshaders.txt", "optionsof.txt"}) {
        const fs::path from = source / name;
        const fs::path to = destination / name;
        if (!fs::is_regular_file(from, ec)) continue;
        if (move_files && renamed(from, to)) continue;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            fail_when_full(ec);
            logger()->warn("Failed to copy {} during import: {}", name, text::os_error(ec));
            add_saturating(missing, 1);
        }
    }
    return missing;
}

}  // namespace

std::uint32_t copy_game_files_scoped(const fs::path& source, const fs::path& destination, bool move_files,
                                     bool skip_saves) {
    require_apart(source, destination);
    try {
        return copy_scope(source, destination, move_files, skip_saves);
    } catch (const DiskFull&) {
        throw_disk_full(destination);
    }
}

std::uint64_t copy_size(const fs::path& source, bool skip_saves) {
    std::uint64_t total = 0;
    for (const Domain domain : store::kDomains)
        total = add_capped(total, tree_size(source / store::domain_name(domain)));
    for (const std::string_view name : {"saves", "config"})
        if (!skip_saves || name != "saves") total = add_capped(total, tree_size(source / name));
    for (const std::string_view name : {"servers.dat", "options.txt", "optionsshaders.txt", "optionsof.txt"})
        total = add_capped(total, file_size_in_blocks(source / name));
    return total;
}

// ---- places ------------------------------------------------------------------------

std::vector<fs::path> data_dirs() {
    std::vector<fs::path> out;
    const fs::path home = util::file::home_dir();
    if (auto base = util::file::resolve_base_dir(std::getenv("XDG_DATA_HOME"), home)) out.push_back(*base);
    if (!home.empty()) {
        out.push_back(home / ".local" / "share");
        out.push_back(home / ".var" / "app");
        out.push_back(home);
    }
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return canonical_or_given(a) == canonical_or_given(b);
}

}  // namespace wrenfold::installation::import::common
