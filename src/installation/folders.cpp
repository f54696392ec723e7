/*
 * Works out a folder from an installation id or a relative name, creates it when missing and hands
 * it to the desktop to open; it also writes a server into an installation's server list. The two
 * openers choose only the folder, its base and the log texts, then both end in create_and_open,
 * which does the containment checks, the creation and the opening. An unknown installation is
 * logged by the opener but thrown by the server call.
 */
#include "installation/folders.hpp"

#include <system_error>

#include "config/common_config.hpp"
#include "installation/logger.hpp"
#include "installation/registry.hpp"
#include "installation/servers_dat.hpp"
#include "platform/desktop/open.hpp"
#include "platform/error.hpp"
#include "platform/paths/path_guard.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation {

namespace fs = std::filesystem;
using config::common_config::COMMON_CONFIG;

namespace {

// True when `path`, with every link that exists resolved, lies inside
// `base` (resolved the same way) or is `base` itself.
bool stays_under(const fs::path& path, const fs::path& base) {
    std::error_code ec;
    // weakly_canonical also takes a path whose tail does not exist yet, so a folder can be judged
    // before it is created.
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path b = fs::weakly_canonical(base, ec);
    if (ec) return false;
    // Compared part by part, not as text: /a/bc is not under /a/b, though the string begins the
    // same.
    auto bi = b.begin();
    auto pi = p.begin();
    for (; bi != b.end(); ++bi, ++pi) {
        if (bi->empty() && std::next(bi) == b.end()) break;  // trailing separator
        if (pi == p.end() || *pi != *bi) return false;
    }
    return true;
}

// Creates and opens `folder`, which must stay under `base`.
void create_and_open(const fs::path& folder, const fs::path& base, const char* create_text, const char* open_text) {
    if (!stays_under(folder, base)) {
        // The text is chosen at run time, so the compiler cannot check it: each one passed in must
        // keep its single {}.
        logger()->error(fmt::runtime(create_text), fmt::format("{} lies outside {}", text::quoted(folder), text::quoted(base)));
        return;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Only logged: the steps below still run, and a folder that already existed is no error here.
    if (ec) logger()->error(fmt::runtime(create_text), text::os_error(ec));
    // Resolved again now that the folder may exist: a link that appeared since the first look
    // could lead elsewhere.
    if (!stays_under(folder, base)) {
        logger()->error(fmt::runtime(open_text), fmt::format("{} lies outside {}", text::quoted(folder), text::quoted(base)));
        return;
    }
    // Nothing to open it with is the player's to hear: the answer says so.
    desktop::open_path(folder);
}

}  // namespace

void open_installation_folder(const std::string& id, Folder which) {
    const auto found = get_installation(id);
    if (!found) {
        logger()->error("Installation not found");
        return;
    }
    // Stays null for Folder::Game, which opens the game directory itself.
    const char* sub = nullptr;
    const char* create_text = "Failed to open installation directory: {}";
    const char* open_text = create_text;
    switch (which) {
        case Folder::Game:
            break;
        case Folder::Logs:
            sub = "logs";
            create_text = "Failed to create installation logs directory: {}";
            open_text = "Failed to open installation logs: {}";
            break;
        case Folder::CrashReports:
            // The game writes its crash reports beside its logs, in its own folder.
            sub = "crash-reports";
            create_text = "Failed to create installation crash reports directory: {}";
            open_text = "Failed to open installation crash reports: {}";
            break;
        case Folder::Screenshots:
            sub = "screenshots";
            create_text = open_text = "Failed to open installation screen directory: {}";
            break;
        case Folder::ResourcePacks:
            sub = "resourcepacks";
            create_text = open_text = "Failed to open installation resourcepacks directory: {}";
            break;
    }
    fs::path game_dir;
    try {
        game_dir = found->game_directory_path();
    } catch (const std::exception& e) {
        logger()->error(fmt::runtime(create_text), e.what());
        return;
    }
    // An installation's own directory is its own base; a default one lies
    // in the installations directory.
    const fs::path base = found->game_directory ? game_dir : COMMON_CONFIG->lock()->get_installation_dir();
    create_and_open(sub ? game_dir / sub : game_dir, base, create_text, open_text);
}

void open_minecraft_subdir(const std::string& subdir) {
    const fs::path shared = COMMON_CONFIG->lock()->get_minecraft_dir();
    // A copy, because trailing slashes are cut: "saves//" becomes "saves", while a lone "/" is
    // kept and left to safe_join.
    std::string relative = subdir;
    while (relative.size() > 1 && relative.ends_with('/')) relative.pop_back();
    const auto joined = paths::safe_join(shared, relative);
    if (!joined) {
        logger()->error("Failed to open minecraft subdir: {}", joined.error());
        return;
    }
    create_and_open(*joined, shared, "Failed to create minecraft subdir: {}", "Failed to open minecraft subdir: {}");
}

void add_server_to_list(const std::string& id, const std::string& address, const std::string& name) {
    const auto found = get_installation(id);
    // Thrown, not logged, so the caller learns that no server was added; errors from the calls
    // below pass through as well.
    if (!found) throw Error("servers.menu.noInstallation");
    servers_dat::upsert_server_at(found->game_directory_path(), address, name);
}

}  // namespace wrenfold::installation
