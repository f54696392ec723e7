/*
 * Reads whole files into a string or a byte vector, with or without a size limit. The path
 * versions go through read_whole, which opens and closes the file around read_open; a caller's own
 * descriptor goes straight to read_open and stays open. Failures leave as ReadError through fail,
 * and the try_ versions turn that into an empty optional.
 */
#include "platform/paths/read_file.hpp"
#include "platform/paths/read_bounded.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/text.hpp"

namespace wrenfold::paths {

ReadError::ReadError(std::string message, int code, const std::filesystem::path& path)
    : Error(std::move(message), kind_of_errno(code)), code_(code) {
    if (!path.empty()) set_subject(text::display(path));
}

namespace {

[[noreturn]] void fail(int code, const std::filesystem::path& path = {}) {
    throw ReadError(std::system_category().message(code), code, path);
}

// One read(2) into a buffer of the file's size (more reads only when it
// grows meanwhile), never more than `limit` bytes.
template <class Buffer>
Buffer read_open(int fd, std::size_t limit, const std::filesystem::path& path = {}) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno, path);
    if (S_ISDIR(st.st_mode)) fail(EISDIR, path);
    // Pipes and devices count as size 0 here, so they start with a one-byte buffer and rely on the
    // growth below.
    const auto size = static_cast<std::uint64_t>(S_ISREG(st.st_mode) && st.st_size > 0 ? st.st_size : 0);
    if (size > limit) fail(EFBIG, path);
    // One byte more than the size, so that the end shows in the first read.
    Buffer bytes;
    bytes.resize(static_cast<std::size_t>(size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > limit) fail(EFBIG, path);
            // Doubles up to a ceiling of limit + 1, the extra byte being what reveals a file over
            // the limit. With limit 100 and size 0 the buffer goes 1, 2, 4 and so on to 64, then
            // 101; filling all 101 ends in EFBIG above.
            bytes.resize(used > limit / 2 ? limit + 1 : used * 2);
        }
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, path);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) fail(EFBIG, path);
    bytes.resize(used);
    return bytes;
}

template <class Buffer>
Buffer read_whole(const std::filesystem::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno, path);
    // Closes the descriptor also when read_open throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return read_open<Buffer>(fd, limit, path);
}

}  // namespace

// May return fewer bytes than asked for, as read(2) does; a short count is not the end.
std::size_t read_chunk(int fd, char* out, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, out, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail(errno);
    }
}

std::string read_file(const std::filesystem::path& path) {
    // One below the maximum, so that limit + 1 in read_open cannot wrap to 0.
    return read_whole<std::string>(path, std::numeric_limits<std::size_t>::max() - 1);
}

std::string read_file(const std::filesystem::path& path, std::size_t limit) {
    return read_whole<std::string>(path, limit);
}

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
    return read_whole<std::vector<std::uint8_t>>(path, limit);
}

std::vector<std::uint8_t> read_descriptor_bytes(int fd, std::size_t limit) {
    return read_open<std::vector<std::uint8_t>>(fd, limit);
}

std::optional<std::string> try_read_file(const std::filesystem::path& path) {
    try {
        return read_file(path);
    } catch (const ReadError&) {
        return std::nullopt;
    }
}

std::optional<std::string> try_read_file(const std::filesystem::path& path, std::size_t limit) {
    try {
        return read_file(path, limit);
    } catch (const ReadError&) {
        return std::nullopt;
    }
}

}  // namespace wrenfold::paths
