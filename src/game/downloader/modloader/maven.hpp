#pragma once

// Maven coordinates as repository paths, shared by the loader installers, the
// component downloader and the instance import.

#include <string>
#include <string_view>

namespace wrenfold::game::downloader::modloader::forge_downloader::util {

struct MavenPath {
    // group path, artifact and version joined by "/", no leading or trailing "/"
    std::string directory;
    // artifact-version[-classifier].jar
    std::string file_name;
    bool operator==(const MavenPath&) const = default;
};

// "group:artifact:version[:classifier]" → its directory and file name. Pieces
// after the fourth are ignored; an "@ext" suffix stays part of its piece.
// Throws ClientDownloaderError (UnknownError "Invalid Maven coordinate: {}")
// for fewer than three pieces. Never touches the disk.
MavenPath maven_coord_to_path(std::string_view coordinate);

}  // namespace wrenfold::game::downloader::modloader::forge_downloader::util
