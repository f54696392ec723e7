// Bringing an instance's game files over: the walks that end at link loops,
// the content folders through the resource store, the rest as plain copies.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "installation/import/common.hpp"
#include "installation/import/steps.hpp"
#include "installation/resource_store/placement.hpp"
#include "installation/resource_store/reconcile.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/parallel.hpp"

namespace wrenfold::installation::import::common {

namespace fs = std::filesystem;
namespace store = resource_store;
using store::Domain;

namespace {

const auto& logger() {
    static const auto log = log::get("installation::import::common");
    return log;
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

// A write refused because the file system is full (or the quota used up).
bool is_full(const std::error_code& ec) {
    const auto condition = ec.default_error_condition();
    return condition.category() == std::generic_category() &&
           (condition.value() == ENOSPC || condition.value() == EDQUOT);
}

}  // namespace

void add_saturating(std::uint32_t& n, std::uint64_t more) {
    n = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{n} + more, kMaxCount));
}

void Missing::add(const fs::path& name) {
    add_saturating(count, 1);
    if (names.size() < kNamed) names.push_back(text::display(name));
}

void Missing::add(std::uint64_t n) { add_saturating(count, n); }

void Missing::add(const Missing& other) {
    add_saturating(count, other.count);
    for (const auto& name : other.names)
        if (names.size() < kNamed) names.push_back(name);
}

// Whether `inner` lies inside `outer` (or is it), component by component.
bool within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

void fail_when_full(const std::error_code& ec) {
    if (is_full(ec)) throw DiskFull();
}

[[noreturn]] void throw_disk_full(const fs::path& folder) {
    throw Error(fmt::format("Not enough free space in {}: the disk is full", text::quoted(folder)), ErrorKind::Disk);
}

// ---- directory walks that end at link loops --------------------------------------

std::optional<DirId> dir_id(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return DirId{st.st_dev, st.st_ino};
}

namespace {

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
    explicit ContentPlacer(Domain domain) : domain_(domain) {}

    // Places one file, through the store of its folder when a store can link
    // there (the setting is the downloads' alone), else as a plain copy.
    void place(const fs::path& from, const fs::path& to) { place_with(context_for(to.parent_path()), from, to); }

    // The store for the files of `dir`; it stays valid until the next call.
    const store::StoreContext* context_for(const fs::path& dir) {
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

    FolderBatch(ContentPlacer& placer, Missing& missing) : placer_(placer), missing_(missing) {}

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
        std::mutex mutex;
        Missing failed;
        const auto fail = [&](const File& file, const char* why) {
            logger()->warn("Failed to copy {} during import: {}", text::display(file.relative), why);
            std::lock_guard lock(mutex);
            failed.add(file.relative);
        };
        auto one = [&](std::size_t i) {
            const File& file = files[i];
            try {
                if (is_dot_name(file.to.filename()))
                    fs::copy_file(file.from, file.to, fs::copy_options::overwrite_existing);
                else
                    placer_.place_with(context, file.from, file.to);
            } catch (const std::system_error& e) {
                fail_when_full(e.code());
                fail(file, e.what());
            } catch (const std::exception& e) {
                fail(file, e.what());
            }
        };
        try {
            runtime::parallel_for(files.size(), one);
        } catch (...) {
            missing_.add(failed);
            throw;
        }
        missing_.add(failed);
    }

  private:
    struct File {
        fs::path from;
        fs::path to;
        fs::path relative;
    };
    ContentPlacer& placer_;
    Missing& missing_;
    std::vector<File> files_;
};

// Copies a content folder file by file, depth-first; notes the failures
// (named below `name`) in `missing`.
void copy_content_folder(const fs::path& from_root, const fs::path& to_root, const fs::path& label, Domain domain,
                         Missing& missing) {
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
            // A link of the store on its way into place is no file of the folder's.
            if (store::is_link_temporary(name.native())) continue;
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
                missing.add(label / relative);
                continue;
            }
            batch.add(it->path(), to_dir / name, label / relative);
        }
        batch.flush();
    }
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

// Whether a folder of the source has anything to bring over; a read failure
// is logged and counted.
bool has_content(const fs::path& folder, Missing& missing) {
    std::error_code ec;
    const bool yes = dir_has_content(folder, ec);
    if (ec) {
        logger()->warn("Failed to read {} during import: {}", text::display(folder), text::os_error(ec));
        missing.add(folder.filename());
        return false;
    }
    return yes;
}

bool renamed(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec;
}

}  // namespace

// Places the mods a layout keeps outside the game folder; returns the failures.
Missing place_further_mods(const fs::path& game_dir, const std::vector<fs::path>& further_mod_files) {
    Missing missing;
    std::error_code ec;
    const fs::path mods = game_dir / "mods";
    fs::create_directories(mods, ec);
    if (ec) {
        fail_when_full(ec);
        logger()->warn("Failed to create {} during import: {}", text::display(mods), text::os_error(ec));
        for (const auto& file : further_mod_files) missing.add(file.filename());
        return missing;
    }
    ContentPlacer placer(Domain::Mods);
    std::set<fs::path> taken;
    for (const auto& file : further_mod_files) {
        if (!file.has_filename()) {
            missing.add(file);
            continue;
        }
        const fs::path to = mods / file.filename();
        if (!taken.insert(file.filename()).second) {
            logger()->warn("Two mods import to the same name, keeping the first: {}", text::display(to));
            missing.add(file);
            continue;
        }
        if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) continue;
        try {
            placer.place(file, to);
        } catch (const std::system_error& e) {
            fail_when_full(e.code());
            logger()->warn("Failed to copy {} during import: {}", text::display(file), e.what());
            missing.add(file);
        } catch (const std::exception& e) {
            logger()->warn("Failed to copy {} during import: {}", text::display(file), e.what());
            missing.add(file);
        }
    }
    return missing;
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
                                text::display(destination)),
                    ErrorKind::Invalid);
}

namespace {

Missing copy_scope(const fs::path& source, const fs::path& destination, bool move_files, bool skip_saves) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    fail_when_full(ec);
    Missing missing;

    for (const Domain domain : store::kDomains) {
        const std::string_view name = store::domain_name(domain);
        const fs::path from = source / name;
        const fs::path to = destination / name;
        if (!has_content(from, missing)) continue;
        if (move_files && renamed(from, to)) {
            store::start_migration(to);
            continue;
        }
        copy_content_folder(from, to, fs::path(name), domain, missing);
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
            missing.add(fs::path(name));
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
            missing.add(fs::path(name));
        }
    }
    return missing;
}

}  // namespace

Missing copy_game_files_scoped(const fs::path& source, const fs::path& destination, bool move_files,
                               bool skip_saves) {
    require_apart(source, destination);
    try {
        return copy_scope(source, destination, move_files, skip_saves);
    } catch (const DiskFull&) {
        throw_disk_full(destination);
    }
}
}  // namespace wrenfold::installation::import::common
