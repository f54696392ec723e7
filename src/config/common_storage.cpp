#include "config/common_storage.hpp"

#include <sys/statvfs.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cancellation/cancellation.hpp"
#include "config/common_config.hpp"
#include "game/launch_state.hpp"
#include "installation/registry_view.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/group.hpp"
#include "platform/text.hpp"

namespace wrenfold::config::common_storage {

namespace fs = std::filesystem;
using common_config::COMMON_CONFIG;

namespace {

const auto& logger() {
    static const auto log = log::get("config::common_storage");
    return log;
}

bool is_regular_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_directory_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The entry's own size; a link counts as the link.
std::uint64_t own_size(const fs::directory_entry& e) {
    std::error_code ec;
    const auto status = e.symlink_status(ec);
    if (ec) return 0;
    if (fs::is_symlink(status)) {
        const auto target = fs::read_symlink(e.path(), ec);
        return ec ? 0 : target.native().size();
    }
    const auto size = e.file_size(ec);
    return ec ? 0 : size;
}

}  // namespace

std::uint64_t dir_size(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    std::uint64_t total = 0;
    for (const auto& entry : it) {
        if (is_regular_followed(entry.path()))
            total += own_size(entry);
        else if (is_directory_followed(entry.path()))
            total += dir_size(entry.path());
    }
    return total;
}

std::vector<FileStorageInfo> list_files(const fs::path& dir) {
    std::vector<FileStorageInfo> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().native();
        if (name.starts_with('.') || !is_regular_followed(entry.path())) continue;
        out.push_back({text::lossy_utf8(name), text::display(entry.path()), own_size(entry)});
    }
    return out;
}

void remove_dir_contents(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::path> entries;
    for (const auto& entry : it) entries.push_back(entry.path());
    for (const auto& p : entries) {
        // remove_all removes a link as a link and never walks into one.
        std::error_code ignored;
        fs::remove_all(p, ignored);
    }
}

std::uint64_t available_space(const fs::path& path) {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    fs::path best;
    bool found = false;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, mount_point;
        fields >> device >> mount_point;
        // /proc/self/mounts writes spaces and tabs in octal.
        std::string decoded;
        for (std::size_t i = 0; i < mount_point.size(); ++i) {
            if (mount_point[i] == '\\' && i + 3 < mount_point.size()) {
                decoded += static_cast<char>(std::stoi(mount_point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += mount_point[i];
            }
        }
        const fs::path mp(decoded);
        // A leading part, component by component, on the path as written.
        auto pi = path.begin();
        bool prefix = true;
        for (auto mi = mp.begin(); mi != mp.end(); ++mi, ++pi) {
            if (mi->empty()) continue;  // the trailing empty element of "/x/"
            if (pi == path.end() || *pi != *mi) {
                prefix = false;
                break;
            }
        }
        if (prefix &&
            (!found || std::distance(mp.begin(), mp.end()) > std::distance(best.begin(), best.end()))) {
            best = mp;
            found = true;
        }
    }
    if (!found) return 0;
    struct statvfs st {};
    if (statvfs(best.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

namespace {

InstallationStorageInfo measure(const installation::InstallationPaths& inst) {
    InstallationStorageInfo info;
    info.id = inst.id;
    info.name = inst.name;
    info.icon = inst.icon;
    info.version_bytes = dir_size(inst.launch_directory / "versions" / inst.version);
    info.logs_bytes = dir_size(inst.game_directory / "logs");
    info.mods = list_files(inst.game_directory / "mods");
    info.resourcepacks = list_files(inst.game_directory / "resourcepacks");
    std::error_code ec;
    fs::directory_iterator saves(inst.game_directory / "saves", ec);
    if (!ec)
        for (const auto& entry : saves)
            if (is_directory_followed(entry.path()))
                info.worlds.push_back(
                    {text::lossy_utf8(entry.path().filename().native()), dir_size(entry.path())});
    return info;
}

// The size of one folder, measured on the blocking pool.
boost::asio::awaitable<std::uint64_t> measured(fs::path dir) {
    // A named job: g++ 12 destroys a capturing temporary inside co_await twice.
    auto job = [dir] { return dir_size(dir); };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

boost::asio::awaitable<InstallationStorageInfo> measured_installation(
    const installation::InstallationPaths& inst) {
    auto job = [&inst] { return measure(inst); };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

// Folders and installations are measured side by side; the records keep the
// registry's order.
boost::asio::awaitable<StorageInfo> storage_info_now() {
    fs::path game_dir, icons_dir;
    {
        auto settings = COMMON_CONFIG->lock();
        game_dir = settings->get_minecraft_dir();
        icons_dir = settings->get_icons_dir();
    }
    const auto installations =
        installation::installation_paths().value_or(std::vector<installation::InstallationPaths>{});
    const auto parallel = static_cast<std::ptrdiff_t>(std::max(2u, std::thread::hardware_concurrency()));
    auto [records, versions, assets, libraries, icons] =
        co_await runtime::join_all(runtime::run_bounded(installations, parallel, &measured_installation),
                                   measured(game_dir / "versions"), measured(game_dir / "assets"),
                                   measured(game_dir / "libraries"), measured(icons_dir));
    StorageInfo out;
    out.installations = std::move(records);
    for (const auto& r : out.installations) out.logs_bytes += r.logs_bytes;
    out.versions_bytes = versions;
    out.assets_bytes = assets;
    out.libraries_bytes = libraries;
    out.icons_bytes = icons;
    auto free_space = [game_dir] { return available_space(game_dir); };
    out.available_bytes = co_await runtime::spawn_blocking(std::move(free_space));
    co_return out;
}

CacheInfo cache_info_now() {
    const fs::path game_dir = COMMON_CONFIG->lock()->get_minecraft_dir();
    CacheInfo out;
    if (auto installations = installation::installation_paths())
        for (const auto& inst : *installations) out.logs_bytes += dir_size(inst.game_directory / "logs");
    out.versions_bytes = dir_size(game_dir / "versions");
    out.assets_bytes = dir_size(game_dir / "assets");
    out.libraries_bytes = dir_size(game_dir / "libraries");
    return out;
}

void clear_cache_now(const ClearCacheOptions& options) {
    const fs::path game_dir = COMMON_CONFIG->lock()->get_minecraft_dir();
    if (options.versions) remove_dir_contents(game_dir / "versions");
    if (options.assets) remove_dir_contents(game_dir / "assets");
    if (options.libraries) remove_dir_contents(game_dir / "libraries");
    if (options.logs) {
        if (auto installations = installation::installation_paths()) {
            for (const auto& inst : *installations) remove_dir_contents(inst.game_directory / "logs");
        } else {
            logger()->warn("clear_cache: installations config not initialized; skipping log cleanup");
        }
    }
}

}  // namespace

boost::asio::awaitable<StorageInfo> get_storage_info() {
    try {
        co_return co_await storage_info_now();
    } catch (const std::exception& e) {
        logger()->error("get_storage_info blocking task failed: {}", e.what());
    }
    co_return StorageInfo{};
}

boost::asio::awaitable<CacheInfo> get_cache_info() {
    try {
        co_return co_await runtime::spawn_blocking(&cache_info_now);
    } catch (const std::exception& e) {
        logger()->error("get_cache_info blocking task failed: {}", e.what());
    }
    co_return CacheInfo{};
}

boost::asio::awaitable<void> clear_cache(ClearCacheOptions options) {
    // Emptying folders under a running download or game would break them.
    if (cancellation::any_active() || game::any_session_active())
        throw Error("The cache cannot be cleared while a download, an import or a game is running");
    try {
        co_await runtime::spawn_blocking([options] { clear_cache_now(options); });
    } catch (const std::exception& e) {
        logger()->error("clear_cache blocking task failed: {}", e.what());
    }
}

void register_commands(ipc::CommandTable& t) {
    t.task("get_storage_info", &get_storage_info);
    t.task("get_cache_info", &get_cache_info);
    t.task("clear_cache", &clear_cache, ipc::Arg<ClearCacheOptions>{"options"});
}

}  // namespace wrenfold::config::common_storage
