#include "game/downloader/modloader/maven.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "game/downloader/error.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader::util {

MavenPath maven_coord_to_path(std::string_view coordinate) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto colon = coordinate.find(':', start);
        pieces.push_back(coordinate.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (pieces.size() < 3) {
        throw error::ClientDownloaderError::unknown(fmt::format("Invalid Maven coordinate: {}", coordinate));
    }
    std::string group(pieces[0]);
    std::ranges::replace(group, '.', '/');
    MavenPath path;
    path.directory = fmt::format("{}/{}/{}", group, pieces[1], pieces[2]);
    path.file_name = pieces.size() == 3 ? fmt::format("{}-{}.jar", pieces[1], pieces[2])
                                        : fmt::format("{}-{}-{}.jar", pieces[1], pieces[2], pieces[3]);
    return path;
}

}  // namespace wrenfold::game::downloader::modloader::forge_downloader::util
