#pragma once

// A Maven coordinate as a repository path: what the loader installers, the
// component downloader and the instance import all place libraries by.

#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::model::maven {

struct MavenPath {
    // group path, artifact and version joined by "/", no leading or trailing "/"
    std::string directory;
    // artifact-version[-classifier].jar
    std::string file_name;
    bool operator==(const MavenPath&) const = default;
};

// "group:artifact:version[:classifier]" → its directory and file name;
// nothing for fewer than three pieces. Pieces after the fourth are ignored;
// an "@ext" suffix stays part of its piece. Nothing is checked beyond that:
// a caller that joins it to a folder checks the pieces.
std::optional<MavenPath> maven_path(std::string_view coordinate);

}  // namespace wrenfold::model::maven
