#include "installation/import/common.hpp"

#include <system_error>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::common {

namespace fs = std::filesystem;

namespace {

const auto& logger() {
    static const auto log = log::get("installation::import::common");
    return log;
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    auto r = fs::canonical(p, ec);
    return ec ? p : r;
}

bool inside(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

// Copies one entry (a file, a link as a link, or a folder with everything in
// it); counts what fails.
void copy_entry(const fs::path& from, const fs::path& to, std::uint32_t& failed) {
    std::error_code ec;
    const auto st = fs::symlink_status(from, ec);
    if (ec) {
        ++failed;
        logger()->warn("Failed to copy {}: {}", text::display(from), text::os_error(ec));
        return;
    }
    if (fs::is_directory(st)) {
        fs::create_directories(to, ec);
        if (ec) {
            ++failed;
            logger()->warn("Failed to create {}: {}", text::display(to), text::os_error(ec));
            return;
        }
        for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
            copy_entry(it->path(), to / it->path().filename(), failed);
        if (ec) {
            ++failed;
            logger()->warn("Failed to read {}: {}", text::display(from), text::os_error(ec));
        }
        return;
    }
    if (fs::is_symlink(st)) {
        fs::remove(to, ec);
        fs::copy_symlink(from, to, ec);
    } else {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
        ++failed;
        logger()->warn("Failed to copy {}: {}", text::display(from), text::os_error(ec));
    }
}

void take_over(const fs::path& from, const fs::path& to, bool move, std::uint32_t& failed) {
    std::error_code ec;
    if (fs::symlink_status(from, ec).type() == fs::file_type::not_found) return;
    if (move) {
        if (fs::symlink_status(to, ec).type() == fs::file_type::not_found || fs::is_regular_file(to, ec)) {
            fs::rename(from, to, ec);
            if (!ec) return;
        }
    }
    const std::uint32_t before = failed;
    copy_entry(from, to, failed);
    if (move && failed == before) fs::remove_all(from, ec);
}

}  // namespace

std::uint32_t copy_game_files_scoped(const fs::path& source, const fs::path& destination, bool move,
                                     bool skip_worlds) {
    const fs::path src = resolved(source);
    const fs::path dst = resolved(destination);
    if (inside(src, dst) || inside(dst, src))
        throw Error(fmt::format("Source and destination overlap: {} <-> {}", text::display(src), text::display(dst)));
    std::error_code ec;
    fs::create_directories(dst, ec);
    std::uint32_t failed = 0;
    for (const char* folder : {"mods", "resourcepacks", "shaderpacks", "saves", "config"}) {
        if (skip_worlds && std::string_view(folder) == "saves") continue;
        take_over(src / folder, dst / folder, move, failed);
    }
    for (const char* file : {"servers.dat", "options.txt", "optionsshaders.txt", "optionsof.txt"})
        take_over(src / file, dst / file, move, failed);
    return failed;
}

}  // namespace wrenfold::installation::import::common
