#include <system_error>

#include <fmt/format.h>

#include "game/bootstrap/manifest.hpp"
#include "game/downloader/client_downloader.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/loader_util.hpp"
#include "game/downloader/modloader/maven.hpp"
#include "game/downloader/modloader/optifine_downloader.hpp"
#include "game/downloader/write_file.hpp"
#include "game/util/paths.hpp"
#include "installation/resource_store/linking.hpp"
#include "installation/resource_store/placement.hpp"
#include "model/package.hpp"
#include "platform/log.hpp"
#include "platform/paths/path_guard.hpp"
#include "platform/process/child.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"

namespace wrenfold::game::downloader::modloader::optifine_downloader {

namespace fs = std::filesystem;
using error::ClientDownloaderError;

namespace {

auto logger() { return optifine_logger(); }

// What a line of the installer's output says, for the log.
std::optional<std::string> translated(std::string_view line) {
    struct Prefix {
        std::string_view prefix, text;
    };
    static constexpr Prefix kPrefixes[] = {
        {"Patching ", "Класс исправления {}"},
        {"Downloading library from ", "Загрузка зависимостей {}"},
        {"Following redirect: ", "Скачка перенаправления {}"},
        {"Reading patch ", "Чтений информации о патче {}"},
    };
    for (const auto& p : kPrefixes)
        if (line.starts_with(p.prefix)) return fmt::format(fmt::runtime(p.text), line.substr(p.prefix.size()));
    if (line == "Injecting profile") return "Внедрение метаданных версии";
    if (line == "Task: MERGE_MAPPING") return "Объединение сравнительной таблицы исходного кода";
    if (line == "Task: DOWNLOAD_MOJMAPS") return "Загрузка сравнительной таблицы исходного кода";
    return std::nullopt;
}

std::string without_line_end(std::string line) {
    if (line.ends_with('\n')) line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

boost::asio::awaitable<void> read_stdout(UniqueFd fd) {
    process::PipeReader reader(std::move(fd));
    try {
        while (auto line = co_await reader.read_line()) {
            const std::string text = without_line_end(std::move(*line));
            logger()->debug("[FIB] {}", text);
            if (auto said = translated(text)) logger()->debug("{}", *said);
        }
    } catch (const std::exception&) {
    }
}

boost::asio::awaitable<void> read_stderr(UniqueFd fd) {
    process::PipeReader reader(std::move(fd));
    try {
        while (auto line = co_await reader.read_line()) logger()->debug("{}", without_line_end(std::move(*line)));
    } catch (const std::exception&) {
    }
}

boost::asio::awaitable<void> create_dirs_async(fs::path dir) {
    const auto job = [dir = std::move(dir)] { create_dirs(dir); };
    co_await runtime::spawn_blocking(job);
}

fs::path parent_or_fail(const fs::path& path, std::string_view text) {
    fs::path parent = path.parent_path();
    if (parent.empty()) fail(fmt::format(fmt::runtime(text), text::display(path)));
    return parent;
}

// Each of these becomes part of one path component.
void check_build(const api::version_list_repository::OptifineVersion& build) {
    for (const std::string* part : {&build.mcversion, &build.type, &build.patch}) {
        if (part->find('/') != std::string::npos || part->find('\0') != std::string::npos)
            fail(fmt::format("invalid OptiFine build {}", text::quoted(std::string_view(*part))));
    }
    if (build.mcversion.empty() || build.mcversion == "." || build.mcversion == "..")
        fail(fmt::format("invalid OptiFine game version {}", text::quoted(std::string_view(build.mcversion))));
}

std::string jar_file_name(const api::version_list_repository::OptifineVersion& b) {
    return fmt::format("Optifine-{}-{}-{}.jar", b.mcversion, b.type, b.patch);
}

std::string cache_folder(const api::version_list_repository::OptifineVersion& b) {
    return fmt::format("{}-{}-{}", b.mcversion, b.type, b.patch);
}

using Results = std::vector<service::DownloadResult>;

boost::asio::awaitable<Results> mod_road(api::version_list_repository::OptifineVersion build, fs::path launch_dir,
                                         fs::path game_dir, SharedReporter reporter) {
    const std::string name = jar_file_name(build);
    const fs::path mod_copy = game_dir / "mods" / name;
    const fs::path mods = parent_or_fail(mod_copy, "OptiFine mod path has no parent directory: {}");
    co_await create_dirs_async(mods);
    co_await remove_stale_optifine_jars(mods, name);

    const fs::path cached = launch_dir / "libraries" / "net" / "optifine" / cache_folder(build) / name;
    if (co_await validate_jar_file(cached)) {
        logger()->info("OptiFine: using cached jar: {}", text::display(cached));
    } else {
        co_await create_dirs_async(parent_or_fail(cached, "OptiFine cache path has no parent directory: {}"));
        co_await download_optifine_jar(reporter, build.filename, cached);
    }

    const auto put = [&] {
        // Through the store wherever one can link there: the setting is the downloads' alone.
        const auto domain = installation::resource_store::domain_for(game_dir, mod_copy);
        try {
            installation::resource_store::place(cached, mod_copy, domain);
        } catch (const std::system_error& e) {
            throw ClientDownloaderError::io(e.what(), classify(e));
        }
    };
    try {
        co_await runtime::spawn_blocking(put);
    } catch (const ClientDownloaderError&) {
        throw;
    } catch (const std::exception& e) {
        throw ClientDownloaderError::task_failure(e.what(), classify(e));
    }
    co_return Results{};
}

boost::asio::awaitable<Results> version_road(api::version_list_repository::OptifineVersion build,
                                             fs::path launch_dir, SharedReporter reporter) {
    const std::string libraries = text::display(launch_dir / "libraries");
    const fs::path cached =
        fmt::format("{}/net/optifine/{}/{}", libraries, cache_folder(build), jar_file_name(build));
    co_await create_dirs_async(parent_or_fail(cached, "OptiFine library path has no parent directory: {}"));

    const std::string id = fmt::format("{}-optifine-{}_{}", build.mcversion, build.type, build.patch);
    const fs::path version_json = launch_dir / "versions" / id / (id + ".json");

    const bool jar_valid = co_await validate_jar_file(cached);
    if (jar_valid) {
        const auto is_file = [&version_json] {
            std::error_code ec;
            return fs::is_regular_file(version_json, ec);
        };
        if (co_await runtime::spawn_blocking(is_file) &&
            co_await installed_libraries_present(version_json, launch_dir / "libraries")) {
            logger()->info("OptiFine: {} is already installed", id);
            co_return Results{};
        }
    }

    logger()->debug("Запуск установщика Optifine 2");
    if (!jar_valid)
        co_await download_optifine_jar(reporter, build.filename, cached);
    else
        logger()->info("OptiFine: using cached jar: {}", text::display(cached));

    logger()->debug("Запуск установщика Optifine 3");
    const fs::path helper = libraries + "/net/tolvanes/optifine-installer/0.0.0/optifine-installer.jar";
    const fs::path helper_dir = parent_or_fail(helper, "OptiFine installer path has no parent directory: {}");
    const auto write_helper = [&] {
        create_dirs(helper_dir);
        // Written afresh every time: a damaged helper must not survive.
        write_file(helper, installer_jar());
        forge_downloader::util::write_launcher_profiles(launch_dir);
    };
    co_await runtime::spawn_blocking(write_helper);

    const std::string component = co_await forge_downloader::util::required_java_component(launch_dir, build.mcversion);
    logger()->info("OptiFine installer java runtime: {}", component);
    std::vector<service::DownloadData> runtime_files;
    try {
        runtime_files = co_await client_downloader::DownloadJava::download_java_pre(component, "", launch_dir);
    } catch (const std::exception& e) {
        const fs::path runtime_dir = launch_dir / "runtime" / component;
        std::error_code ec;
        if (!fs::is_directory(runtime_dir, ec)) throw;
        logger()->warn("Java runtime list unavailable ({}); using the runtime at {}", e.what(),
                       text::display(runtime_dir));
    }
    service::DownloaderService runtime_download;
    runtime_download.items = std::move(runtime_files);
    co_await runtime_download.run(reporter);

    process::Command command;
    command.program = text::display(game::util::runtime_bin(launch_dir, component, false));
    command.args = {"-cp", text::display(helper) + ":" + text::display(cached), "net.tolvanes.OptifineInstaller",
                    text::display(launch_dir), id};
    std::optional<process::Child> child;
    try {
        child.emplace(process::Child::spawn(
            command, {.in = process::Stdio::Inherit, .out = process::Stdio::Pipe, .err = process::Stdio::Pipe}));
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to spawn Java: {}", e.what()));
    }
    runtime::spawn(read_stdout(child->take_stdout())).detach();
    runtime::spawn(read_stderr(child->take_stderr())).detach();
    logger()->debug("Запуск установщика Optifine 55");
    process::ExitStatus status;
    try {
        status = co_await child->wait();
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to wait for Java: {}", e.what()));
    }
    logger()->debug("Запуск установщика Optifine 66");
    if (!status.success())
        fail(fmt::format("Осуществляет Optifine {}-{} программа установки завершилась неудачно, и "
                         "программа-исполнитель вернула значение.：{}",
                         build.mcversion, build.type, status.text()),
             ErrorClass{
                 .kind = ErrorKind::Program,
                 .reason = error_reason("err.start.optifineInstaller",
                                        {build.mcversion, fmt::format("{} {}", build.type, build.patch)})},
             jar_file_name(build));

    logger()->debug("Запуск установщика Optifine 77");
    logger()->debug("Запуск установщика Optifine 88");
    model::minecraft_version_manifest::MinecraftVersionManifest manifest;
    try {
        manifest = co_await bootstrap::manifest::read_manifest_from_file(version_json);
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to read OptiFine version manifest: {}", e.what()));
    }
    logger()->debug("Запуск установщика Optifine 99");
    for (const auto& library : manifest.libraries) {
        if (library.url) continue;
        if (!wrenfold::model::package::parse_package_name(library.name))
            fail(fmt::format("Failed to parse OptiFine library package name: {}", library.name));
    }
    logger()->debug("Запуск установщика Optifine 111");
    logger()->debug("Запуск установщика Optifine 222");
    logger()->debug("Запуск установщика Optifine 333");
    co_return Results{};
}

}  // namespace

boost::asio::awaitable<bool> installed_libraries_present(fs::path version_json, fs::path libraries_dir) {
    model::minecraft_version_manifest::MinecraftVersionManifest manifest;
    try {
        manifest = co_await bootstrap::manifest::read_manifest_from_file(std::move(version_json));
    } catch (const std::exception&) {
        co_return false;
    }
    manifest.fix_libraries();
    const auto check = [&] {
        for (const auto& library : manifest.libraries) {
            if (!library.downloads || !library.downloads->artifact || library.downloads->artifact->path.empty())
                continue;
            const std::string& relative = library.downloads->artifact->path;
            const auto file = paths::safe_join(libraries_dir, relative);
            std::error_code ec;
            if (!file || !fs::is_regular_file(*file, ec)) {
                logger()->info("OptiFine: {} is missing, reinstalling",
                               file ? text::display(*file) : text::display(libraries_dir / relative));
                return false;
            }
        }
        return true;
    };
    co_return co_await runtime::spawn_blocking(check);
}

}  // namespace wrenfold::game::downloader::modloader::optifine_downloader

namespace wrenfold::game::downloader::client_downloader {

namespace of = modloader::optifine_downloader;

awaitable<std::vector<DownloadResult>> DownloadOptifine::download_optifine_version(
    api::version_list_repository::OptifineVersion optifine, bool with_mod_loader, std::filesystem::path launch_dir,
    std::filesystem::path game_dir, SharedReporter reporter) {
    modloader::optifine_logger()->debug("Запуск установщика Optifine");
    of::check_build(optifine);
    if (with_mod_loader)
        co_return co_await of::mod_road(std::move(optifine), std::move(launch_dir), std::move(game_dir),
                                        std::move(reporter));
    co_return co_await of::version_road(std::move(optifine), std::move(launch_dir), std::move(reporter));
}

}  // namespace wrenfold::game::downloader::client_downloader
