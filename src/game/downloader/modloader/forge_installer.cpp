// Running the official Forge and NeoForge installers headlessly on a Mojang
// runtime: they install under the launcher's version id into the launch
// directory, and their output reaches the log and the console.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "game/bootstrap/manifest.hpp"
#include "game/downloader/client_downloader.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/forge_installer.hpp"
#include "game/downloader/modloader/loader_util.hpp"
#include "game/downloader/modloader/maven.hpp"
#include "game/util/paths.hpp"
#include "platform/error_subject.hpp"
#include "platform/runtime/task.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/unique_fd.hpp"
#include "util/window/window.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader {

namespace fs = std::filesystem;
using error::ClientDownloaderError;
using Clock = std::chrono::steady_clock;

namespace {

auto logger_for(InstallerFlavor flavor) { return flavor.name == kForge.name ? forge_logger() : neoforge_logger(); }


// Versions become folder and file names.
std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The installer, read-only, and its copy, created or truncated.
std::pair<UniqueFd, UniqueFd> open_installer_files(const fs::path& installer,
                                                                     const fs::path& copy, InstallerFlavor flavor) {
    const auto failed = [&flavor](std::string_view what, int code, const fs::path& path) {
        fail(fmt::format("Failed to open {}{} installer: {}", what, flavor.lowercase, text::os_error(code)),
             {kind_of_errno(code), 0}, text::display(path));
    };
    UniqueFd in(::open(installer.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) failed("", errno, installer);
    UniqueFd out(::open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) failed("temp ", errno, copy);
    return {std::move(in), std::move(out)};
}

// Runs the downloads of one list; single files that fail do not stop the install.
boost::asio::awaitable<void> fetch_all(std::vector<service::DownloadData> items, SharedReporter reporter) {
    service::DownloaderService downloads;
    downloads.items = std::move(items);
    co_await downloads.run(std::move(reporter));
}

// The next line of a stream without its line end and surrounding white space;
// none at its end, at a read error and at a line that is not UTF-8.
boost::asio::awaitable<std::optional<std::string>> next_line(process::PipeReader& reader) {
    std::optional<std::string> raw;
    try {
        raw = co_await reader.read_line();
    } catch (const std::exception&) {
        raw.reset();
    }
    if (!raw || !text::is_valid_utf8(*raw)) co_return std::nullopt;
    co_return std::string(unicode::trim(*raw));
}

// The installer's standard output: at most one line per 16 ms reaches the
// log and the console, so a chatty installer cannot flood them.
boost::asio::awaitable<void> forward_installer_stdout(UniqueFd fd, InstallerFlavor flavor,
                                                      Clock::time_point started) {
    const std::string prefix = fmt::format("[{}] ", flavor.name);
    process::PipeReader reader(std::move(fd));
    Clock::time_point last = started;
    for (;;) {
        const auto line = co_await next_line(reader);
        if (!line) break;
        const auto now = Clock::now();
        if (!forward_due(last, now)) continue;
        forward_installer_line(prefix, *line);
        last = Clock::now();
    }
}

}  // namespace

void forward_installer_line(std::string_view prefix, std::string_view line) {
    const auto log = prefix.starts_with("[NeoForge") ? neoforge_logger() : forge_logger();
    log->info("{}{}", prefix, line);
    if (!wrenfold::util::window::has_main_window()) return;
    try {
        wrenfold::util::window::emit_to_all("game:log", std::string(line));
    } catch (const std::exception&) {
    }
}

boost::asio::awaitable<void> forward_installer_stderr(UniqueFd fd, InstallerFlavor flavor) {
    const std::string prefix = fmt::format("[{} stderr] ", flavor.name);
    process::PipeReader reader(std::move(fd));
    for (;;) {
        const auto line = co_await next_line(reader);
        if (!line) break;
        forward_installer_line(prefix, *line);
    }
}

boost::asio::awaitable<void> run_installer(InstallerRun run, SharedReporter reporter) {
    const auto log = logger_for(run.flavor);
    const bool forge = run.flavor.name == kForge.name;

    auto open = [&run] { return open_installer_files(run.installer, run.temp_copy, run.flavor); };
    auto [installer_fd, copy_fd] = co_await blocking(std::move(open));
    try {
        co_await client_downloader::DownloadForge::download_forge_modify(std::move(installer_fd), std::move(copy_fd),
                                                                         run.version_id);
    } catch (ClientDownloaderError& e) {
        // The edit works on open files: its failure names the installer edited.
        if (!e.subject().empty()) throw;
        throw std::move(e).about(text::display(run.installer));
    }

    auto profiles = [&run] { util::write_launcher_profiles(run.launch_dir); };
    co_await blocking(std::move(profiles));
    if (forge) log->debug("Profiles created!");

    std::string component;
    if (run.java_component) {
        component = *run.java_component;
    } else {
        component = co_await util::required_java_component(run.launch_dir, run.game_version);
        log->info("{} installer java runtime: {}", run.flavor.name, component);
    }
    auto runtime_files = co_await client_downloader::DownloadJava::download_java_pre(component, "", run.launch_dir);
    co_await fetch_all(std::move(runtime_files), reporter);

    const fs::path libraries_dir = run.launch_dir / "libraries";
    auto collect = [&run, &libraries_dir] {
        return collect_installer_libraries(run.temp_copy, libraries_dir, run.flavor);
    };
    auto libraries = co_await blocking(std::move(collect));
    if (!libraries.empty()) {
        log->info("Pre-downloading {} {} installer libraries", libraries.size(), run.flavor.name);
        co_await fetch_all(std::move(libraries), reporter);
    }

    // Declared before the child: on every way out, cancellation included, the
    // installer is killed first and the login file deleted after it.
    CredentialsFile credentials;
    process::Command command;
    command.program = text::display(game::util::runtime_bin(run.launch_dir, component, false));
    command.args = {"-Djava.awt.headless=true", "-Dsun.net.client.defaultConnectTimeout=30000",
                    "-Dsun.net.client.defaultReadTimeout=30000"};
    co_await append_proxy_arguments(command.args, credentials, run.launch_dir, run.flavor);
    command.args.push_back("-jar");
    command.args.push_back(slashes(text::display(run.temp_copy)));
    command.args.push_back("--installClient");
    command.args.push_back(text::display(run.launch_dir));

    log->info("Starting {} installer", run.flavor.lowercase);
    if (reporter) reporter->with([](Reporter& r) { r.set_phase(DownloadPhase::Installing, 0); });

    std::optional<process::Child> child;
    try {
        child.emplace(process::Child::spawn(command, {.in = process::Stdio::Pipe, .out = process::Stdio::Pipe,
                                                      .err = process::Stdio::Pipe, .kill_on_drop = true}));
    } catch (const process::SpawnError& e) {
        throw ClientDownloaderError::io(e.what(), classify(e));
    }
    const auto started = Clock::now();
    runtime::spawn(forward_installer_stderr(child->take_stderr(), run.flavor)).detach();
    co_await forward_installer_stdout(child->take_stdout(), run.flavor, started);

    process::ExitStatus status;
    try {
        status = co_await child->wait();
    } catch (const std::exception& e) {
        throw ClientDownloaderError::io(e.what(), classify(e));
    }
    log->debug("Stop {} installer", run.flavor.lowercase);

    auto remove_copy = [&run] {
        if (::unlink(run.temp_copy.c_str()) != 0) throw ClientDownloaderError::io(os_failure("Failed to remove", run.temp_copy, errno));
    };
    co_await blocking(std::move(remove_copy));
    if (status.success()) co_return;
    if (forge)
        fail(fmt::format("Forge {}-{} installer failed: {}", run.game_version, run.loader_version,
                         status.text()),
             {ErrorKind::Program, 0});
    fail(fmt::format("NeoForge {} installer failed: {}", run.loader_version, status.text()),
         {ErrorKind::Program, 0});
}

boost::asio::awaitable<void> run_neoforge_installer(std::string game_version, std::string neoforge_version,
                                                    fs::path launch_dir, SharedReporter reporter) {
    check_name_part("game version", game_version);
    check_name_part("NeoForge version", neoforge_version);
    const fs::path installer = util::installer_path(launch_dir, neoforge_version);
    const std::string id = fmt::format("{}-neoforge-{}", game_version, neoforge_version);
    if (is_file_at(launch_dir / "versions" / id / (id + ".json"))) {
        neoforge_logger()->info("NeoForge: {} is already installed", id);
        co_return;
    }
    InstallerRun run{.flavor = kNeoForge,
                     .game_version = std::move(game_version),
                     .loader_version = neoforge_version,
                     .version_id = id,
                     .launch_dir = launch_dir,
                     .installer = installer,
                     .temp_copy = installer.parent_path() / fmt::format("neoforge-{}-installer.tmp.0.jar", neoforge_version),
                     .java_component = std::nullopt};
    co_await run_installer(std::move(run), std::move(reporter));
}

}  // namespace wrenfold::game::downloader::modloader::forge_downloader

namespace wrenfold::game::downloader::client_downloader {

namespace fd = modloader::forge_downloader;

awaitable<void> DownloadForge::download_forge_version_post(std::string game_version, std::string forge_version,
                                                          std::filesystem::path launch_dir, SharedReporter reporter,
                                                          bool legacy_archive, std::string classifier) {
    modloader::check_name_part("game version", game_version);
    modloader::check_name_part("Forge version", forge_version);
    const std::string id = fmt::format("{}-forge-{}", game_version, forge_version);
    const std::string libraries = text::display(launch_dir / "libraries");
    const std::string versions = text::display(launch_dir / "versions");
    if (modloader::is_file_at(fmt::format("{}/{}/{}.json", versions, id, id))) {
        modloader::forge_logger()->info("Forge: {} is already installed", id);
        co_return;
    }
    if (legacy_archive) {
        modloader::check_name_part("Forge classifier", classifier);
        co_await fd::merge_legacy_forge(std::move(launch_dir), std::move(game_version), std::move(forge_version),
                                        std::move(classifier));
        co_return;
    }
    const std::filesystem::path manifest_path = fmt::format("{}/{}/{}.json", versions, game_version, game_version);
    // The installer builds on the game's own version document: without it, it is not run.
    std::optional<std::pair<std::string, ErrorClass>> unreadable;
    try {
        (void)co_await bootstrap::manifest::read_manifest_from_file(manifest_path);
    } catch (const std::exception& e) {
        unreadable.emplace(e.what(), classify(e));
    }
    if (unreadable)
        modloader::fail(fmt::format("Failed to read the game's version document {}: {}", text::quoted(manifest_path),
                                    unreadable->first),
                        unreadable->second, text::display(manifest_path));

    const std::string folder = fmt::format("{}/net/minecraftforge/forge/{}-{}", libraries, game_version, forge_version);
    fd::InstallerRun run{
        .flavor = fd::kForge,
        .game_version = game_version,
        .loader_version = forge_version,
        .version_id = id,
        .launch_dir = launch_dir,
        .installer = fmt::format("{}/forge-{}-{}-installer.jar", folder, game_version, forge_version),
        .temp_copy = fmt::format("{}/forge-{}-{}-installer.tmp.0.jar", folder, game_version, forge_version),
        .java_component = std::string("java-runtime-gamma")};
    co_await fd::run_installer(std::move(run), std::move(reporter));
}

}  // namespace wrenfold::game::downloader::client_downloader
