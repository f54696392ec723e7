#pragma once

// The second half of a Forge or NeoForge installation: the downloaded
// installer is copied with its profile edited for the launcher's version id,
// the launch directory is prepared (launcher_profiles.json, the Java runtime,
// the installer's libraries) and the installer runs headlessly on a Mojang
// runtime with its output in the log and the console ("game:log"). The oldest
// Forge builds are archives merged into a client jar instead.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "game/downloader/downloader.hpp"
#include "game/downloader/service.hpp"
#include "platform/json/value.hpp"
#include "platform/process/child.hpp"
#include "platform/unique_fd.hpp"
#include "platform/zip/reader.hpp"
#include "platform/zip/writer.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader {

// What tells the two installers apart in names, texts and the log.
struct InstallerFlavor {
    std::string_view name;       // "Forge" or "NeoForge"
    std::string_view lowercase;  // "forge" or "neoforge"
};
inline constexpr InstallerFlavor kForge{"Forge", "forge"};
inline constexpr InstallerFlavor kNeoForge{"NeoForge", "neoforge"};

// ---- the installer copy --------------------------------------------------

// The profile edits: the version id it installs under, every library client-
// side, the old file server's library URLs moved to the Forge maven. Only a
// non-empty object is edited.
void edit_install_profile(json::Value& profile, std::string_view version_id);

// Writes the installer `installer_fd` as a jar to `output_fd` with its
// install_profile.json edited and its signature files, symbolic links and
// entries of unsafe names left out; every other entry raw-copied. Blocking;
// throws ClientDownloaderError. Both descriptors stay the caller's.
void modify_installer(int installer_fd, int output_fd, std::string_view version_id);

// ---- bundled libraries ---------------------------------------------------

// Copies the installer's maven/ tree into `libraries_dir` (never over an
// existing file), then lists the install profile's libraries still missing
// there. Blocking; throws ClientDownloaderError (UnknownError).
std::vector<service::DownloadData> collect_installer_libraries(const std::filesystem::path& installer,
                                                               const std::filesystem::path& libraries_dir,
                                                               InstallerFlavor flavor = kForge);

// ---- the oldest Forge archives -------------------------------------------

// Copies every entry outside META-INF raw (directories as new entries) and
// leaves out symbolic links and unsafe names; `skip` names entries left out
// as well. Throws zip::ZipError (a name written twice included).
void copy_entries_skipping_meta_inf(const zip::Archive& from, zip::Writer& to,
                                    const std::vector<std::string>& skip = {});

// Writes `temp_jar`: the client jar's entries, then the Forge archive's,
// without META-INF; an archive entry replaces the client's of the same name.
// Blocking; throws ClientDownloaderError.
void merge_legacy_archive(const std::filesystem::path& forge_archive, const std::filesystem::path& client_jar,
                          const std::filesystem::path& temp_jar);

// The merge for <mc>-forge-<v>: versions/<id>/<id>.jar made from the vanilla
// client jar (or an existing <id>.jar) and the Forge archive in libraries.
boost::asio::awaitable<void> merge_legacy_forge(std::filesystem::path launch_dir, std::string game_version,
                                                std::string forge_version, std::string classifier);

// ---- proxy ---------------------------------------------------------------

// The proxy-authentication agent jar (our own class, built with the program).
std::string_view proxy_agent_jar();

// Writes the agent jar at `jar_path` (its folder created). Blocking; throws
// ClientDownloaderError.
void build_proxy_agent_jar(const std::filesystem::path& jar_path);

// A file of JDK launcher options holding the proxy login; deleted when this
// goes (declare it before the child, so the child dies first).
class CredentialsFile {
  public:
    CredentialsFile() = default;
    // Created with O_EXCL and mode 0600 under $XDG_RUNTIME_DIR, else the
    // temporary folder. Throws ClientDownloaderError (IO).
    static CredentialsFile write(const std::vector<std::string>& options);
    CredentialsFile(CredentialsFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    CredentialsFile& operator=(CredentialsFile&& other) noexcept;
    ~CredentialsFile();

    const std::filesystem::path& path() const { return path_; }
    explicit operator bool() const { return !path_.empty(); }

  private:
    std::filesystem::path path_;
};

// One option of an argument file: quoted, with "\" and "\"" escaped.
std::string argument_file_line(std::string_view option);

// The proxy options of the installer JVM from the proxy settings (appended to
// `args`), the credentials moved into `credentials` and, for an HTTP proxy
// with a login, the agent built under launch_dir/tmp_proxy_agent.
boost::asio::awaitable<void> append_proxy_arguments(std::vector<std::string>& args, CredentialsFile& credentials,
                                                    std::filesystem::path launch_dir, InstallerFlavor flavor);

// ---- the run -------------------------------------------------------------

// Whether an output line read at `now` is forwarded after one at `last`.
inline bool forward_due(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now) {
    return now - last > std::chrono::milliseconds(16);
}

// Sends one installer line to the log ("[Forge] {}" style prefix given) and
// the console ("game:log").
void forward_installer_line(std::string_view prefix, std::string_view line);

// Logs and sends every line of the installer's error stream until it ends or
// fails (a line that is not UTF-8 ends it).
boost::asio::awaitable<void> forward_installer_stderr(UniqueFd fd, InstallerFlavor flavor);

// Runs the installer of <id>: the copy, launcher_profiles.json, the Java
// runtime of `java_component`, the libraries, the process. Throws
// ClientDownloaderError.
struct InstallerRun {
    InstallerFlavor flavor;
    std::string game_version;
    std::string loader_version;
    std::string version_id;
    std::filesystem::path launch_dir;
    std::filesystem::path installer;
    std::filesystem::path temp_copy;
    std::optional<std::string> java_component;  // none: required_java_component
};
boost::asio::awaitable<void> run_installer(InstallerRun run, SharedReporter reporter);

// The NeoForge runner.
boost::asio::awaitable<void> run_neoforge_installer(std::string game_version, std::string neoforge_version,
                                                    std::filesystem::path launch_dir, SharedReporter reporter);

}  // namespace wrenfold::game::downloader::modloader::forge_downloader
