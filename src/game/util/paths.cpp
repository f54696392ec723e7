/*
 * Finds programs and builds paths for the launch without throwing on filesystem errors: a failed
 * check counts as no file, and a failed conversion falls back to the input.
 */
#include "game/util/paths.hpp"

#include <unistd.h>

#include <cstdlib>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace wrenfold::game::util {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path locate_path(const fs::path& path) {
    if (is_regular(path)) return path;
    const char* search = std::getenv("PATH");
    if (!search) return path;
    std::string_view rest(search);
    for (;;) {
        const auto colon = rest.find(':');
        // Without a colon substr takes all the rest, so the last entry is tried too; an empty
        // entry yields `path` itself.
        const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / path;
        if (is_regular(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return path;
}

std::string get_full_path(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        log::get("game::util")->trace("Warning: Can't convert path {} to full path: {}", text::display(path),
                                      text::os_error(ec));
        return text::display(path);
    }
    return text::display(absolute.lexically_normal());
}

fs::path runtime_bin(const fs::path& base, std::string_view component, bool compiler) {
    return base / "runtime" / component / "linux" / component / "bin" / (compiler ? "javac" : "java");
}

bool is_executable_file(const fs::path& path) {
    // Directories usually carry the execute bit too, hence the regular-file test; access(2) judges
    // by the real user id, not the effective one.
    return is_regular(path) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace wrenfold::game::util
