/*
 * Keeps the installations in one locked document and answers lookups, listings and count updates
 * from it. initialize_registry publishes the document; until then lock_registry yields nothing and
 * the lookups return empty results. Access goes through lock_registry, which also adds the default
 * installation if start-up had no version catalogue to build it from. Changes are made and saved
 * while the lock is held, and callers receive copies. The model part at the end builds
 * installations, resolves their directories and creates their initial files.
 */
#include "installation/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "installation/logger.hpp"
#include "platform/document/document.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/text.hpp"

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
    // The flag is cleared only after a release was found, so without a catalogue the debt stays
    // for the next lock. The exchange then lets a single caller settle it.
    if (!g_default_pending.load()) return;
    auto latest = Installation::latest();
    if (!latest) return;
    if (!g_default_pending.exchange(false)) return;
    bool listed = false;
    // An installation made by name can already have this id, because make uses the name as the id.
    // A second entry would be unreachable, since get_installation returns the first match.
    for (const auto& i : doc.installations) listed = listed || i.id == latest->id;
    if (!listed) {
        try {
            latest->create_files();
        } catch (const std::exception& e) {
            logger()->error("Failed to create files of the default installation: {}", e.what());
        }
        doc.installations.push_back(*latest);
    }
    // A selection made in the meantime is kept; the default is selected only when nothing is.
    if (doc.current_installation.empty()) doc.current_installation = latest->id;
    save_in_background(doc);
}

}  // namespace

// Guards the use of an id as a single folder below the installation directory: a separator or ".."
// would lead elsewhere. The limit of 255 counts bytes, not characters.
bool is_folder_name(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.size() > 255) return false;
    // Unsigned, because a UTF-8 byte such as 0xC3 would be -61 as a signed char and be refused as
    // a control character.
    for (const unsigned char c : id)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

std::optional<Registry::Lock> lock_registry() {
    Registry* registry = INSTALLATIONS_CONFIG.get();
    if (!registry) return std::nullopt;
    // The document may be used only while the returned lock lives, so callers keep it until they
    // have copied or saved what they need.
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
    // In this case make_new marks the default as owed, and adopt_default adds it on a later lock.
    if (!exists && !latest_release_id()) {
        // Nothing to build the default from: start empty and write nothing.
        doc = InstallationConfiguration::make_new();
    } else {
        doc = document::load<InstallationConfiguration>();
    }
    INSTALLATIONS_CONFIG.set(std::move(doc));
}

namespace {

// Takes a plain function pointer, so the tests passed in must be lambdas without captures.
std::uint64_t count_entries(const fs::path& folder,
                            bool (*counts)(const fs::directory_entry&, std::string_view)) {
    std::uint64_t n = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A missing or unreadable folder counts as 0. An error further on ends the loop and keeps the
    // count reached so far.
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (counts(*it, text::display(it->path().filename()))) ++n;
    }
    return n;
}

bool ends_with_any(std::string_view name, std::string_view a, std::string_view b) {
    return name.ends_with(a) || name.ends_with(b);
}

}  // namespace

ContentCounts count_content(const fs::path& dir) {
    ContentCounts c;
    c.mods = count_entries(dir / "mods", [](const fs::directory_entry& e, std::string_view name) {
        std::error_code ec;
        // Links are followed, so a link to a jar counts, while a folder named "x.jar" does not.
        return e.is_regular_file(ec) && ends_with_any(name, ".jar", ".jar.disabled");
    });
    const auto pack = [](const fs::directory_entry& e, std::string_view name) {
        std::error_code ec;
        return e.is_regular_file(ec) && ends_with_any(name, ".zip", ".zip.disabled");
    };
    c.resource_packs = count_entries(dir / "resourcepacks", pack);
    c.shader_packs = count_entries(dir / "shaderpacks", pack);
    c.worlds = count_entries(dir / "saves", [](const fs::directory_entry& e, std::string_view) {
        std::error_code ec;
        // Any directory counts as a world; its content is not looked at.
        return e.is_directory(ec);
    });
    return c;
}

void set_content_counts(Installation& i, const ContentCounts& c) {
    i.mods_count = c.mods;
    i.resource_packs_count = c.resource_packs;
    i.shader_packs_count = c.shader_packs;
    i.worlds_count = c.worlds;
}

Error installation_not_found(std::string_view id) {
    return SubjectError(
        "Installation not found",
        ErrorClass{.kind = ErrorKind::Missing, .reason = error_reason("err.installationGone")},
        std::string(id));
}

std::optional<Installation> get_installation(std::string_view id) {
    auto registry = lock_registry();
    if (!registry) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released but does not follow later
    // changes.
    for (const auto& i : (*registry)->installations)
        if (i.id == id) return i;
    return std::nullopt;
}

std::vector<Installation> get_all_installations() {
    auto registry = lock_registry();
    if (!registry) {
        logger()->error("{}", kNotInitialized);
        return {};
    }
    auto& doc = **registry;
    // Empty installations are counted again on every listing; the document
    // is written only when a count found something, not for every listing.
    bool changed = false;
    for (auto& i : doc.installations) {
        // One nonzero counter is enough to skip the disk scan, so only installations with all four
        // at 0 are scanned.
        if (i.mods_count || i.resource_packs_count || i.shader_packs_count || i.worlds_count) continue;
        // game_directory_path throws for an id that cannot be a folder name; caught here, it costs
        // that installation its count and not the whole listing.
        try {
            const ContentCounts c = count_content(i.game_directory_path());
            if (!c.mods && !c.resource_packs && !c.shader_packs && !c.worlds) continue;
            set_content_counts(i, c);
            changed = true;
        } catch (const std::exception& e) {
            logger()->warn("Cannot count the content of {}: {}", i.id, e.what());
        }
    }
    if (changed) save_in_background(doc);
    return doc.installations;
}

void update_installation_count(std::string_view id, std::string_view kind, std::uint64_t value) {
    auto registry = lock_registry();
    if (!registry) return;
    for (auto& i : (*registry)->installations) {
        if (i.id != id) continue;
        // The pointer lets the comparison and the write below share one choice of counter. An
        // unlisted kind gives null and leaves the counters alone.
        std::uint64_t* counter = kind == "mods"             ? &i.mods_count
                                 : kind == "resource_packs" ? &i.resource_packs_count
                                 : kind == "shader_packs"   ? &i.shader_packs_count
                                 : kind == "worlds"         ? &i.worlds_count
                                                            : nullptr;
        // Every listing counts again: a synced save only when the count moved.
        if (counter && *counter == value) return;
        if (counter) *counter = value;
        break;
    }
    save_in_background(**registry);
}

}  // namespace wrenfold::installation

namespace wrenfold::installation::model {

Installation Installation::make(std::string name, std::string version) {
    Installation i;
    // The id is copied before name is moved from, and the type is looked up before version is
    // moved from; swapping either pair would read a moved-from string.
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
    // Id, name and version are the same text, so release "1.21" lives in a folder "1.21" unless a
    // game directory is set.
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
    // An explicit directory is used as given, so the id needs to be a valid folder name only
    // without one.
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
    // An installation that plays directly in the shared directory gets nothing created. The
    // comparison is by path text, so a link to that directory counts as different.
    if (game_dir == shared) return;
    for (const char* folder : {"mods", "resourcepacks", "shaderpacks", "saves"}) {
        std::error_code ec;
        // Existing folders are no error, so a repeated call only adds what is missing.
        fs::create_directories(game_dir / folder, ec);
        if (ec) throw os_failure("Failed to create", game_dir / folder, ec);
    }
    for (const char* file : {"options.txt", "hotbar.nbt", "optionsshaders.txt", "optionsof.txt", "servers.dat"}) {
        std::error_code ec;
        // An empty file is made only when neither the game directory nor the shared one has it.
        if (fs::exists(game_dir / file, ec) || fs::exists(shared / file, ec)) continue;
        // Never through a link or over something that appeared meanwhile.
        const int fd = ::open((game_dir / file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Saved at once, because building the path and the error below may change errno.
            const int code = errno;
            // Also reached for a dangling link: exists follows it and reports nothing, while the
            // exclusive open refuses it.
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
        // A failure here is only logged, and the installation is still listed and selected.
        latest->create_files();
    } catch (const std::exception& e) {
        logger()->error("Failed to create files of the default installation: {}", e.what());
    }
    // Must come before the push, which moves the installation out of latest.
    doc.current_installation = latest->id;
    doc.installations.push_back(std::move(*latest));
    return doc;
}

}  // namespace wrenfold::installation::model
