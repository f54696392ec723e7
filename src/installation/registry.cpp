#include "installation/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/document/document.hpp"
#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "platform/error.hpp"
#include "installation/logger.hpp"
#include "platform/error_subject.hpp"
#include "platform/text.hpp"
#include "config/folders.hpp"

namespace wrenfold::installation {

namespace fs = std::filesystem;
namespace vlr = api::version_list_repository;
using config::common_config::COMMON_CONFIG;

namespace {

// Set when the defaults were needed before any catalogue was published: the
// default installation is still owed.
std::atomic<bool> g_default_pending{false};

std::optional<std::string> latest_release_id() {
    const auto repo = vlr::current_repository();
    if (!repo) return std::nullopt;
    return repo->minecraft_versions.latest.release;
}

// Adds the owed default installation once a catalogue exists.
void adopt_default(InstallationConfiguration& doc) {
    if (!g_default_pending.load()) return;
    auto latest = Installation::latest();
    if (!latest) return;
    if (!g_default_pending.exchange(false)) return;
    bool listed = false;
    for (const auto& i : doc.installations) listed = listed || i.id == latest->id;
    if (!listed) {
        try {
            latest->create_files();
        } catch (const std::exception& e) {
            logger()->error("Failed to create files of the default installation: {}", e.what());
        }
        doc.installations.push_back(*latest);
    }
    if (doc.current_installation.empty()) doc.current_installation = latest->id;
    save_in_background(doc);
}

}  // namespace

bool is_folder_name(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.size() > 255) return false;
    for (const unsigned char c : id)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

std::optional<Registry::Lock> lock_registry() {
    Registry* registry = INSTALLATIONS_CONFIG.get();
    if (!registry) return std::nullopt;
    auto lock = registry->lock();
    adopt_default(*lock);
    return lock;
}

void save(const InstallationConfiguration& locked) {
    document::save(locked);
}

void save_in_background(const InstallationConfiguration& locked) {
    document::save_or_log(locked);
}

void initialize_registry() {
    const fs::path path = InstallationConfiguration::get_file_path();
    std::error_code ec;
    // Anything but a plain "not found" counts as a file that must not be replaced.
    const bool exists = fs::symlink_status(path, ec).type() != fs::file_type::not_found;
    InstallationConfiguration doc;
    if (!exists && !latest_release_id()) {
        // Nothing to build the default from: start empty and write nothing.
        doc = InstallationConfiguration::make_new();
    } else {
        doc = document::load<InstallationConfiguration>();
    }
    INSTALLATIONS_CONFIG.set(std::move(doc));
}

}  // namespace wrenfold::installation

namespace wrenfold::installation::model {

Installation Installation::make(std::string name, std::string version) {
    Installation i;
    i.id = name;
    i.name = std::move(name);
    i.version_type = get_version_type(version);
    i.version = std::move(version);
    i.create_time = now_millis();
    return i;
}

std::optional<Installation> Installation::latest() {
    auto id = latest_release_id();
    if (!id) return std::nullopt;
    return make(*id, *id);
}

std::string Installation::get_version_type(std::string_view version) {
    const auto repo = vlr::current_repository();
    if (!repo) return "unknown";
    for (const auto& v : repo->minecraft_versions.versions)
        if (v.id == version) return std::string(vlr::type_name(v.type));
    return "unknown";
}

fs::path Installation::game_directory_path() const {
    if (game_directory) return fs::path(*game_directory);
    if (!is_folder_name(id)) throw Error(fmt::format("Installation id {} cannot be a folder name", text::quoted(std::string_view(id))),
                    ErrorKind::Invalid);
    return COMMON_CONFIG->lock()->get_installation_dir() / id;
}

fs::path Installation::launch_directory_path() const {
    if (launch_directory) return fs::path(*launch_directory);
    return COMMON_CONFIG->lock()->get_minecraft_dir();
}

void Installation::create_files() const {
    logger()->debug("Creating files for {}", id);
    const fs::path game_dir = game_directory_path();
    const fs::path shared = COMMON_CONFIG->lock()->get_minecraft_dir();
    if (game_dir == shared) return;
    for (const char* folder : {"mods", "resourcepacks", "shaderpacks", "saves"}) {
        std::error_code ec;
        fs::create_directories(game_dir / folder, ec);
        if (ec) throw os_failure("Failed to create", game_dir / folder, ec);
    }
    for (const char* file : {"options.txt", "hotbar.nbt", "optionsshaders.txt", "optionsof.txt", "servers.dat"}) {
        std::error_code ec;
        if (fs::exists(game_dir / file, ec) || fs::exists(shared / file, ec)) continue;
        // Never through a link or over something that appeared meanwhile.
        const int fd = ::open((game_dir / file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int code = errno;
            if (code == EEXIST) continue;
            throw os_failure("Failed to create", game_dir / file, code);
        }
        ::close(fd);
    }
}

fs::path InstallationConfiguration::get_file_path() {
    return config::folders::FILE_UTIL->launcher_dir / "installations.json";
}

InstallationConfiguration InstallationConfiguration::make_new() {
    InstallationConfiguration doc;
    auto latest = Installation::latest();
    if (!latest) {
        g_default_pending = true;
        return doc;
    }
    logger()->debug("{}", text::display(COMMON_CONFIG->lock()->get_installation_dir()));
    try {
        latest->create_files();
    } catch (const std::exception& e) {
        logger()->error("Failed to create files of the default installation: {}", e.what());
    }
    doc.current_installation = latest->id;
    doc.installations.push_back(std::move(*latest));
    return doc;
}

}  // namespace wrenfold::installation::model
