/*
 * Splits a Maven coordinate at its colons and forms the directory and jar name from the pieces.
 */
#include "model/maven_path.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace wrenfold::model::maven {

std::optional<MavenPath> maven_path(std::string_view coordinate) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto colon = coordinate.find(':', start);
        // Empty pieces are kept, so "a::1" counts as three.
        pieces.push_back(coordinate.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (pieces.size() < 3) return std::nullopt;
    std::string group(pieces[0]);
    std::ranges::replace(group, '.', '/');
    MavenPath path;
    path.directory = fmt::format("{}/{}/{}", group, pieces[1], pieces[2]);
    // "org.ow2.asm:asm:9.6" gives org/ow2/asm/asm/9.6 and asm-9.6.jar; a fourth piece "sources"
    // makes it asm-9.6-sources.jar.
    path.file_name = pieces.size() == 3 ? fmt::format("{}-{}.jar", pieces[1], pieces[2])
                                        : fmt::format("{}-{}-{}.jar", pieces[1], pieces[2], pieces[3]);
    return path;
}

}  // namespace wrenfold::model::maven
