/*
 * Fills the icons folder with the built-in images when that folder is absent, then serves the
 * requests to list, add, delete and reveal icons. Nothing is cached: the folder is the whole
 * state, and its presence tells load_icons that the work is done. Adding and deleting use just the
 * last component of the path they are given, so both act directly inside the folder. Revealing
 * works from the given path itself and does not consult the configured folder.
 */
#include "installation/icons.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <fstream>
#include <system_error>

#include "config/common_config.hpp"
#include "installation/builtin_icons.hpp"
#include "installation/content_cache.hpp"
#include "installation/logger.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation {

namespace fs = std::filesystem;
using config::common_config::COMMON_CONFIG;

namespace {

fs::path icons_dir() {
    return COMMON_CONFIG->lock()->get_icons_dir();
}

// Whether the status of `p` can be read (links followed).
bool status_readable(const fs::path& p) {
    // A missing path sets `ec` too, so callers read false as "not there yet".
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

// Opening truncates an existing file, so a caller must hold the complete data in memory before it
// calls this.
void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw os_failure("Failed to create", path, errno);
    while (size > 0) {
        // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
        // other 6. An interrupted call took nothing and is repeated.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw os_failure("Failed to write", path, error);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write as late as close, so its result counts as well.
    if (::close(fd) != 0) throw os_failure("Failed to write", path, errno);
}

// Expects the dot, and lowers its own copy: ".PNG" matches ".png". The lambda takes unsigned char
// because tolower is undefined for negative char values.
bool is_icon_extension(std::string ext) {
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* e : {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".svg", ".webp"})
        if (ext == e) return true;
    return false;
}

}  // namespace

void load_icons() {
    const fs::path dir = icons_dir();
    // Even an empty folder ends the call here, so built-in icons that were deleted do not come
    // back at the next start.
    if (status_readable(dir)) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw os_failure("Failed to create", dir, ec);
    for (const std::string_view name : builtin_icon_names()) {
        if (!name.ends_with(".png") && !name.ends_with(".gif")) continue;
        const auto bytes = builtin_icon_bytes(name);
        if (!bytes) throw Error(fmt::format("embedded icon not found: {}", name));
        // Drops any folder part of the embedded name, since the list does not descend into
        // subfolders.
        const fs::path file_name = fs::path(name).filename();
        if (file_name.empty()) throw Error("embedded icon has no file name");
        write_file(dir / file_name, bytes->data(), bytes->size());
    }
}

std::vector<model::Image> get_installation_icon_list() {
    const fs::path dir = icons_dir();
    if (!status_readable(dir)) return {};
    std::vector<model::Image> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw os_failure("Failed to read", dir, ec);
    // A failed increment turns the iterator into the end iterator, so the loop stops and the check
    // behind it reports the error.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw os_failure("Failed to read", dir, ec);
        const fs::path& p = it->path();
        const std::string ext = p.extension().native();
        if (ext.empty() || !text::is_valid_utf8(ext) || !is_icon_extension(ext)) continue;
        out.push_back({text::display(p), model::ImageType::File});
    }
    if (ec) throw os_failure("Failed to read", dir, ec);
    return out;
}

void add_installation_icon(const std::string& path) {
    const fs::path dir = icons_dir();
    const fs::path source(path);
    const fs::path name = source.filename();
    // A path ending in a slash has an empty file name; that, "." or ".." would make the target a
    // folder.
    if (name.empty() || name == "." || name == "..") throw Error("source path has no file name", ErrorKind::Invalid);
    std::error_code ec;
    if (!status_readable(dir)) {
        fs::create_directories(dir, ec);
        if (ec) throw os_failure("Failed to create", dir, ec);
    }
    // A folder opens but cannot be read: say so instead of copying nothing.
    if (fs::is_directory(source, ec)) throw os_failure("Failed to read", source, EISDIR);
    std::ifstream in(source, std::ios::binary);
    if (!in) throw os_failure("Failed to read", source, errno);
    // Read completely before the target is opened: a failed read leaves an existing icon
    // untouched, and adding a file that already lies in the folder does not empty it first.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw os_failure("Failed to read", source, errno);
    write_file(dir / name, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void delete_installation_icon(const std::string& path) {
    const fs::path dir = icons_dir();
    const fs::path name = fs::path(path).filename();
    if (name.empty() || name == "." || name == "..") throw Error("path has no file name", ErrorKind::Invalid);
    const fs::path target = dir / name;
    std::error_code ec;
    (void)fs::symlink_status(target, ec);
    // An icon that is already gone counts as deleted. The link itself is examined, so a dangling
    // link is still removed.
    if (ec) return;
    if (::unlink(target.c_str()) != 0) throw os_failure("Failed to remove", target, errno);
}

void show_installation_icon(const std::string& path) {
    const fs::path p(path);
    const fs::path name = p.filename();
    if (!p.has_parent_path() || name.empty()) {
        logger()->warn("show_installation_icon: {} has no parent directory", text::display(p));
        return;
    }
    content_cache::show_content_file(p.parent_path(), name.native());
}

}  // namespace wrenfold::installation
