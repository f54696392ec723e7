#include "main/page_policy.hpp"

#include <re2/re2.h>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "installation/registry.hpp"
#include "platform/log.hpp"
#include "profile/skin_library/skin_library.hpp"

namespace wrenfold::main {

namespace {

// The entries that serve the content providers' pictures (project icons,
// logos, galleries), and the launcher's mirror of them.
constexpr std::string_view kImageHosts[] = {"modrinth_cdn", "curseforge_media", "curseforge_cdn", "backend_mirror"};

bool lies_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return i != inner.end();
}

}  // namespace

std::vector<std::filesystem::path> world_picture_folders(const std::vector<installation::model::Installation>& installations) {
    namespace fs = std::filesystem;
    std::vector<fs::path> folders;
    for (const auto& i : installations) {
        fs::path game_dir;
        try {
            game_dir = i.game_directory_path();
        } catch (const std::exception&) {
            continue;
        }
        // A relative or empty game directory would name a folder around the
        // launcher's working directory, which nobody chose.
        if (!game_dir.is_absolute()) continue;
        std::error_code ec;
        const auto real_game = fs::canonical(game_dir, ec);
        if (ec) continue;
        const auto real_saves = fs::canonical(game_dir / "saves", ec);
        if (ec || !lies_below(real_saves, real_game)) continue;
        folders.push_back(real_saves);
    }
    return folders;
}

std::vector<std::filesystem::path> page_image_folders() {
    using config::common_config::COMMON_CONFIG;
    using config::common_config::CommonConfiguration;
    // One lock at a time: skins_dir() takes the settings' lock itself.
    auto icons = COMMON_CONFIG->lock()->get_icons_dir();
    std::vector<std::filesystem::path> folders{std::move(icons), profile::skin_library::skins_dir(),
                                               CommonConfiguration::media_dir()};
    std::vector<installation::model::Installation> installations;
    if (auto* registry = installation::INSTALLATIONS_CONFIG.get()) installations = registry->lock()->installations;
    // Outside the registry's lock: the folders are resolved on disk.
    for (auto& f : world_picture_folders(installations)) folders.push_back(std::move(f));
    return folders;
}

std::string page_content_security_policy() {
    // A source that could end the directive (";", a space, a quote) is never
    // pasted into the policy.
    static const re2::RE2 plain_origin(R"(https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?)");
    std::string images = "'self' data: http://127.0.0.1:*";
    for (const auto name : kImageHosts) {
        const auto origin = config::origins::get(name);
        if (!origin) continue;
        if (re2::RE2::FullMatch(*origin, plain_origin))
            images += " " + *origin;
        else
            log::get("main")->warn("Pictures from {} are not allowed: not a plain origin", *origin);
    }
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src " + images +
           "; media-src 'self' http://127.0.0.1:*; connect-src 'self'; frame-src 'none'; object-src 'none'; "
           "base-uri 'none'; form-action 'none'";
}

}  // namespace wrenfold::main
