#include "platform/paths/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/uuid.hpp"

namespace wrenfold::paths {

namespace fs = std::filesystem;

void fsync_directory(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int write_atomically_with(const fs::path& path, const std::function<int(const AppendPiece&)>& produce,
                          const fs::path& temp, mode_t mode) {
    // A stale temporary file of an interrupted run is replaced, never reused:
    // it may be a link planted elsewhere.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errno;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;

    const auto fail = [&](int code, bool open) {
        if (open) ::close(fd);
        ::unlink(temp.c_str());
        return code;
    };
    int code = 0;
    try {
        code = produce([fd](std::string_view piece) { return write_all(fd, piece); });
    } catch (...) {
        fail(0, true);
        throw;
    }
    if (code != 0) return fail(code, true);
    if (::fsync(fd) != 0) return fail(errno, true);
    // A deferred write error shows at close.
    if (::close(fd) != 0) return fail(errno, false);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno, false);
    fsync_directory(path.parent_path());
    return 0;
}

int write_atomically(const fs::path& path, std::string_view bytes, const fs::path& temp, mode_t mode) {
    return write_atomically_with(path, [bytes](const AppendPiece& append) { return append(bytes); }, temp, mode);
}

fs::path temp_beside(const fs::path& path) {
    fs::path temp = path;
    temp += ".tmp";
    return temp;
}

fs::path unique_temp_beside(const fs::path& path) {
    fs::path temp = path;
    temp += "." + Uuid::random().to_string().substr(0, 8) + ".tmp";
    return temp;
}

}  // namespace wrenfold::paths
