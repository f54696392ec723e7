#include "platform/paths/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace wrenfold::paths {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void note(int& first, int error) {
    if (first == 0) first = error;
}

// Empties the folder open as `dir` (the descriptor is consumed).
void remove_contents(int dir, int& first) {
    DIR* stream = fdopendir(dir);
    if (!stream) {
        note(first, errno);
        ::close(dir);
        return;
    }
    // The names with the kind the folder gives, so that most entries need no
    // stat of their own.
    std::vector<std::pair<std::string, unsigned char>> names;
    errno = 0;
    while (const dirent* e = readdir(stream)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name, e->d_type);
        errno = 0;
    }
    if (errno != 0) note(first, errno);
    const int fd = dirfd(stream);
    for (const auto& [name, kind] : names) {
        bool is_dir = kind == DT_DIR;
        if (kind == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) note(first, errno);
                continue;
            }
            is_dir = S_ISDIR(st.st_mode);
        }
        if (!is_dir) {
            if (unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
            // A folder put in its place meanwhile: removed as one below.
            if (errno != EISDIR) {
                note(first, errno);
                continue;
            }
        }
        const int sub = openat(fd, name.c_str(), kDirFlags);
        if (sub < 0) {
            // Replaced by a link or a file meanwhile: remove that instead.
            if (errno == ELOOP || errno == ENOTDIR) {
                if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) note(first, errno);
            } else if (errno != ENOENT) {
                note(first, errno);
            }
            continue;
        }
        remove_contents(sub, first);
        if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(first, errno);
    }
    closedir(stream);
}

}  // namespace

int remove_tree(const std::filesystem::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
    const int dir = ::open(path.c_str(), kDirFlags);
    if (dir < 0) return errno;
    int first = 0;
    remove_contents(dir, first);
    if (::rmdir(path.c_str()) != 0) note(first, errno);
    return first;
}

}  // namespace wrenfold::paths
