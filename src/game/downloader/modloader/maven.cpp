/*
 * Supplies what has to be settled before a loader's installer can run: where its files lie, which
 * Java runtime to use and the launcher profile file it expects. Failures are handled in two ways.
 * A runtime that cannot be determined falls back to a default with a warning, whereas a bad
 * coordinate or an unwritable profile file throws ClientDownloaderError. The functions share no
 * mutable state and can be called in any order, but the disk access in write_launcher_profiles
 * blocks its thread.
 */
#include "game/downloader/modloader/maven.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "game/bootstrap/manifest.hpp"
#include "game/downloader/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/text.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader::util {

MavenPath maven_coord_to_path(std::string_view coordinate) {
    auto path = model::maven::maven_path(coordinate);
    if (!path) throw error::ClientDownloaderError::unknown(fmt::format("Invalid Maven coordinate: {}", coordinate));
    return std::move(*path);
}

namespace {

constexpr std::string_view kDefaultInstallerRuntime = "java-runtime-gamma";

// "." and ".." consist of allowed characters, so they need their own test. "java-runtime-gamma"
// passes; "a/b" fails on the slash, and non-ASCII bytes fail because they lie outside the listed
// ranges.
bool plain_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// The selection's warn line, shared with the NeoForge runner.
void selection_warning(std::string_view reason) {
    log::get("game::downloader::modloader::forge_downloader::util")
        ->warn("Failed to read version manifest for OptiFine java selection: {}", reason);
}

}  // namespace

// Builds the path without touching the disk. Version 21.1.0 gives a folder "21.1.0" that holds
// "neoforge-21.1.0-installer.jar".
std::filesystem::path installer_path(const std::filesystem::path& launch_dir, std::string_view neoforge_version) {
    const std::string version(neoforge_version);
    return launch_dir / "libraries" / "net" / "neoforged" / "neoforge" / version /
           ("neoforge-" + version + "-installer.jar");
}

boost::asio::awaitable<std::string> required_java_component(std::filesystem::path launch_dir,
                                                            std::string game_version) {
    const std::filesystem::path file = launch_dir / "versions" / game_version / (game_version + ".json");
    // Stays empty just when reading the manifest throws. A manifest that reads but has no
    // javaVersion gets the default below without a warning.
    std::optional<std::string> component;
    try {
        const auto manifest = co_await bootstrap::manifest::read_manifest_from_file(file);
        component = manifest.java_version ? manifest.java_version->component : std::string(kDefaultInstallerRuntime);
    } catch (const std::exception& e) {
        selection_warning(e.what());
    }
    if (!component) co_return std::string(kDefaultInstallerRuntime);
    // The component comes from a file on disk and becomes a folder name, so one holding a
    // separator or ".." must not get through.
    if (!plain_component(*component)) {
        selection_warning(fmt::format("the Java runtime component {} is not a plain name",
                                      text::quoted(std::string_view(*component))));
        co_return std::string(kDefaultInstallerRuntime);
    }
    co_return *component;
}

const std::string_view kLauncherProfiles =
    "{\n"
    "  \"profiles\": {\n"
    "    \"OptiFine\": {\n"
    "      \"name\": \"OptiFine\",\n"
    "      \"created\": \"2024-01-17T22:29:54.713Z\",\n"
    "      \"type\": \"custom\",\n"
    "      \"lastVersionId\": \"1.13.2-Optifine HD_U E5\",\n"
    "      \"lastUsed\": \"2024-01-17T22:29:54.713Z\"\n"
    "    }\n"
    "  },\n"
    "  \"selectedProfile\": \"OptiFine\",\n"
    "  \"authenticationDatabase\": {\n"
    "  },\n"
    "  \"selectedUser\": {\n"
    "    \"account\": \"00000111112222233333444445555566\",\n"
    "    \"profile\": \"66666555554444433333222221111100\"\n"
    "  }\n"
    "}";

void write_launcher_profiles(const std::filesystem::path& launch_dir) {
    const std::filesystem::path path = launch_dir / "launcher_profiles.json";
    struct stat st {};
    // lstat looks at the entry itself, so even a dangling link counts as present. Any lstat error
    // falls through to open, which then reports the real cause.
    if (::lstat(path.c_str(), &st) == 0) return;
    // Exclusive and not through a link: whatever appears meanwhile is kept.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Something created the file between the two calls; it is kept, and that counts as
        // success.
        if (errno == EEXIST) return;
        throw error::ClientDownloaderError::io(os_failure("Failed to create", path, errno));
    }
    // write_all returns its error code, so closing the descriptor before throwing cannot disturb
    // what is reported.
    if (const int err = paths::write_all(fd, kLauncherProfiles)) {
        ::close(fd);
        throw error::ClientDownloaderError::io(os_failure("Failed to write", path, err));
    }
    ::fsync(fd);
    ::close(fd);
}

}  // namespace wrenfold::game::downloader::modloader::forge_downloader::util
