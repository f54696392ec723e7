#include "platform/paths/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <optional>
#include <string>

namespace wrenfold::paths {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::atomic<int> g_walk_only{0};

int openat2_beneath(int root, const char* relative, int flags = kFolderFlags, mode_t mode = 0) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, relative, &how, sizeof how);
    return fd >= 0 ? static_cast<int>(fd) : -errno;
}

bool kernel_has_openat2() {
    // Asked once: ENOSYS (an old kernel) or EPERM (a filter that forbids it) means never.
    static const bool has = [] {
        const int fd = openat2_beneath(AT_FDCWD, ".");
        if (fd >= 0) ::close(fd);
        return fd >= 0 || (fd != -ENOSYS && fd != -EPERM);
    }();
    return has;
}

// One component at a time, none of them a link: O_NOFOLLOW refuses a link
// as the last component of each open, and each open starts from the last
// folder's descriptor. Consumes `dir`.
int walk(int dir, const fs::path& relative, bool create) {
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == ".." || name == "/") {
            ::close(dir);
            return -EXDEV;
        }
        int next = ::openat(dir, name.c_str(), kFolderFlags | O_NOFOLLOW);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
                const int code = errno;
                ::close(dir);
                return -code;
            }
            next = ::openat(dir, name.c_str(), kFolderFlags | O_NOFOLLOW);
        }
        const int code = errno;
        ::close(dir);
        if (next < 0) return -code;
        dir = next;
    }
    return dir;
}

// `relative` (normalized, inside) below the open folder `dir`, which stays open.
int open_from(int dir, const fs::path& relative, bool create);

}  // namespace

bool resolves_with_openat2() {
    return g_walk_only.load() == 0 && kernel_has_openat2();
}

int open_folder_beneath(const fs::path& root, const fs::path& given, bool create) {
    if (given.is_absolute()) return -EXDEV;
    // ".." taken lexically, as no link is followed: both ways give the same answer.
    fs::path relative = given.lexically_normal();
    if (relative == ".") relative.clear();
    if (!relative.empty() && *relative.begin() == "..") return -EXDEV;
    const int dir = ::open(root.empty() ? "." : root.c_str(), kFolderFlags);
    if (dir < 0) return -errno;
    if (relative.empty()) return dir;
    const int fd = open_from(dir, relative, create);
    ::close(dir);
    return fd;
}

namespace {

int open_from(int dir, const fs::path& relative, bool create) {
    if (relative.empty()) {
        const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
        return fd >= 0 ? fd : -errno;
    }
    if (resolves_with_openat2()) {
        const int fd = openat2_beneath(dir, relative.c_str());
        // A missing folder is made by the walk, which refuses links just the same.
        if (fd >= 0 || fd != -ENOENT || !create) return fd;
    }
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    return copy >= 0 ? walk(copy, relative, create) : -errno;
}

// The way from `root` to `folder`, or none when it is not below.
std::optional<fs::path> way_below(const fs::path& root, const fs::path& folder) {
    fs::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    if (relative == ".") relative.clear();
    return relative;
}

}  // namespace

int open_folder_below(const fs::path& root, const fs::path& folder, bool create) {
    const auto relative = way_below(root, folder);
    return relative ? open_folder_beneath(root, *relative, create) : -EXDEV;
}

struct FolderBelow::Root {
    int fd = -1;
    int error = 0;
    explicit Root(const fs::path& path) : fd(::open(path.empty() ? "." : path.c_str(), kFolderFlags)) {
        if (fd < 0) error = -errno;
    }
    ~Root() {
        if (fd >= 0) ::close(fd);
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
};

// The folder's own descriptor, opened once.
struct FolderBelow::Held {
    std::mutex mutex;
    int fd = -1;
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
};

FolderBelow::FolderBelow(const fs::path& root, fs::path folder)
    : root_path_(root), folder_(std::move(folder)), root_(std::make_shared<const Root>(root)),
      held_(std::make_shared<Held>()) {
    error_ = root_->error;
    find_way();
}

FolderBelow::FolderBelow(const FolderBelow& sibling, fs::path folder)
    : root_path_(sibling.root_path_), folder_(std::move(folder)), root_(sibling.root_),
      held_(std::make_shared<Held>()) {
    error_ = root_->error;
    find_way();
}

void FolderBelow::find_way() {
    if (auto relative = way_below(root_path_, folder_))
        relative_ = std::move(*relative);
    else
        error_ = -EXDEV;
}

int FolderBelow::open(bool create) const {
    return error_ != 0 ? error_ : open_from(root_->fd, relative_, create);
}

int FolderBelow::held() const {
    std::lock_guard lock(held_->mutex);
    // A failure is not kept: the folder may be made by the next call.
    if (held_->fd < 0) held_->fd = open(true);
    return held_->fd;
}

int FolderBelow::create_file(const std::string& name, int flags, mode_t mode) const {
    if (error_ != 0) return error_;
    flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    if (resolves_with_openat2()) {
        const fs::path relative = relative_.empty() ? fs::path(name) : relative_ / name;
        return openat2_beneath(root_->fd, relative.c_str(), flags, mode);
    }
    const int folder = open(false);
    if (folder < 0) return folder;
    const int fd = ::openat(folder, name.c_str(), flags, mode);
    const int code = errno;
    ::close(folder);
    return fd >= 0 ? fd : -code;
}

WalkWithoutOpenat2::WalkWithoutOpenat2() {
    g_walk_only.fetch_add(1);
}

WalkWithoutOpenat2::~WalkWithoutOpenat2() {
    g_walk_only.fetch_sub(1);
}

}  // namespace wrenfold::paths
