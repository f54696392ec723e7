/*
 * Cuts the path out of a URL by plain text search and returns it only if each segment between
 * slashes can serve as a folder or file name. Nothing is decoded or repaired: a path that breaks a
 * rule is refused whole.
 */
#include "installation/import/library_path.hpp"

#include <algorithm>
#include <cctype>

namespace wrenfold::installation::import::common {

namespace {

bool has_encoded_dot_or_slash(std::string_view path) {
    for (std::size_t i = 0; i + 2 < path.size(); ++i) {
        if (path[i] != '%') continue;
        const char hi = path[i + 1];
        const char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i + 2])));
        if (hi == '2' && (lo == 'e' || lo == 'f')) return true;  // "." and "/"
    }
    return false;
}

}  // namespace

std::optional<std::string> url_to_library_path(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return std::nullopt;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view path = rest.substr(slash + 1);
    // An absent mark gives npos, the largest value, so min picks the earlier mark or keeps the
    // whole path: "a/b?x#y" becomes "a/b".
    path = path.substr(0, std::min(path.find('?'), path.find('#')));
    if (path.empty() || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
        has_encoded_dot_or_slash(path))
        return std::nullopt;
    for (std::size_t start = 0;;) {
        const auto end = path.find('/', start);
        const std::string_view segment = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        // A trailing slash leaves an empty last segment, so "a/b/" is refused just like "a//b".
        if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::string(path);
}

}  // namespace wrenfold::installation::import::common
