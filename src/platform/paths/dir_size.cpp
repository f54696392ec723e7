/*
 * Adds up the lstat sizes of the entries under a folder, recursing into real folders and passing
 * over entries whose type or size cannot be read.
 */
#include "platform/paths/dir_size.hpp"

#include <sys/stat.h>

namespace wrenfold::paths {

namespace fs = std::filesystem;

std::uint64_t dir_size(const fs::path& dir) {
    std::uint64_t total = 0;
    std::error_code ec;
    // An error while opening or advancing ends this folder's loop, and the sum so far is returned.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const auto type = it->symlink_status(type_ec).type();
        if (type_ec) continue;
        if (type == fs::file_type::directory) {
            total += dir_size(it->path());
            continue;
        }
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

}  // namespace wrenfold::paths
