/*
 * Loads an installed version document in two steps on the blocking pool: the whole file is read
 * and checked as UTF-8, then parsed. Failures of either step leave as ManifestError with the
 * file's path as subject, so a caller can tell a read problem from a parse problem by its kind.
 */
#include "game/bootstrap/manifest.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/json/error.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::game::bootstrap::manifest {

namespace fs = std::filesystem;
namespace mvm = model::minecraft_version_manifest;

std::string read_utf8_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved at once, because the calls that build the error text may change it.
        const int code = errno;
        throw ManifestError::io(text::os_error(code), kind_of_errno(code)).about(text::display(path));
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read has lost nothing, so the loop just reads again.
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            throw ManifestError::io(text::os_error(code), kind_of_errno(code)).about(text::display(path));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked over the whole text, not per buffer, since a character may straddle two reads.
    if (!text::is_valid_utf8(bytes)) throw ManifestError::io("stream did not contain valid UTF-8").about(text::display(path));
    return bytes;
}

std::string_view kind_name(ManifestError::Kind kind) {
    switch (kind) {
        case ManifestError::Kind::GameDirNotExist: return "GameDirNotExist";
        case ManifestError::Kind::JavaBinNotExist: return "JavaBinNotExist";
        case ManifestError::Kind::UnknownError: return "UnknownError";
        case ManifestError::Kind::IO: return "IO";
        case ManifestError::Kind::Json: return "Json";
    }
    // Reached only by a value outside the enumeration; the switch has no default.
    return "UnknownError";
}

std::string ManifestError::debug() const {
    // Only these two kinds carry a text of their own, as in Json("..."); the others print the bare
    // name.
    if (kind_ == Kind::IO || kind_ == Kind::Json) return fmt::format("{}({})", kind_name(kind_), text::quoted(std::string_view(what())));
    return std::string(kind_name(kind_));
}

boost::asio::awaitable<mvm::MinecraftVersionManifest> read_manifest_from_file(fs::path path) {
    const auto job = [path = std::move(path)] {
        const std::string text = read_utf8_file(path);
        try {
            // Only the parse sits in the try: a read failure is already a ManifestError and passes
            // through unchanged.
            return mvm::parse_manifest(text);
        } catch (const json::Error& e) {
            throw ManifestError::json(e.what()).about(text::display(path));
        }
    };
    co_return co_await runtime::spawn_blocking(job);
}

}  // namespace wrenfold::game::bootstrap::manifest
