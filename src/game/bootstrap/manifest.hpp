#pragma once

// Reading the version documents the launcher itself installed, with the
// failure a launch reports when one is missing or damaged.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "model/minecraft_version_manifest.hpp"
#include "platform/error.hpp"

namespace wrenfold::game::bootstrap::manifest {

// what() is the display text. A version file the launcher wrote and cannot
// use (missing, unreadable, not UTF-8, not a version document) is a file
// failure for the player: File, or the kind of the read's errno.
class ManifestError : public Error {
  public:
    enum class Kind { GameDirNotExist, JavaBinNotExist, UnknownError, IO, Json };

    static ManifestError game_dir_not_exist() {
        return {Kind::GameDirNotExist, "The game directory doesn't exist.", ErrorKind::File};
    }
    static ManifestError java_bin_not_exist() {
        return {Kind::JavaBinNotExist, "The java bin doesn't exist.", ErrorKind::File};
    }
    static ManifestError unknown() { return {Kind::UnknownError, "An unexpected error has occurred.", ErrorKind::Unknown}; }
    static ManifestError io(std::string text, ErrorKind kind = ErrorKind::File) {
        return {Kind::IO, std::move(text), kind};
    }
    static ManifestError json(std::string text) { return {Kind::Json, std::move(text), ErrorKind::File}; }

    // The same failure about `subject` (the version file it names).
    ManifestError&& about(std::string subject) && {
        set_subject(std::move(subject));
        return std::move(*this);
    }

    Kind kind() const { return kind_; }
    std::string debug() const;

  private:
    ManifestError(Kind kind, std::string display, ErrorKind error_kind)
        : Error(std::move(display), error_kind), kind_(kind) {}
    Kind kind_;
};

std::string_view kind_name(ManifestError::Kind kind);

// The whole file as UTF-8 text. Blocking. Throws ManifestError IO when it
// cannot be read or is not valid UTF-8.
std::string read_utf8_file(const std::filesystem::path& path);

// Reads one version JSON file (UTF-8) on the blocking pool. Throws
// ManifestError: IO when it cannot be read as UTF-8 text, Json when it does
// not parse.
boost::asio::awaitable<model::minecraft_version_manifest::MinecraftVersionManifest> read_manifest_from_file(
    std::filesystem::path path);

}  // namespace wrenfold::game::bootstrap::manifest
