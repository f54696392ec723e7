/*
 * Lists and imports the profiles that a launcher keeps together in one JSON file. list and import
 * each read that file anew and build the instance through parse_profile, so an import starts from
 * the same values as the listing; the profile's key is the id that ties the two calls together. A
 * profile without a game folder of its own plays in the root.
 */
#include "installation/import/mojang.hpp"

#include <system_error>

#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "installation/import/loader_id.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::mojang {

namespace {

// The text when it holds more than white space.
std::optional<std::string> unless_blank(const std::optional<std::string>& s) {
    // White space counts as unset, so a field left blank does not turn into a path or into Java
    // arguments.
    if (!s || text::is_blank(*s)) return std::nullopt;
    return s;
}

// Used for the content counts and again for the copy in import, so both look at the same folder.
fs::path game_folder_of(const Profile& profile, const fs::path& root) {
    if (auto dir = unless_blank(profile.game_dir)) return fs::path(*dir);
    return root;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

bool is_our_directory(const fs::path& folder) {
    fs::path ours;
    {
        // The settings lock ends with this block, before same_path goes to the disk.
        auto settings = config::common_config::COMMON_CONFIG->lock();
        ours = settings->get_minecraft_dir();
    }
    if (ours.empty()) return false;
    return common::same_path(ours, folder);
}

std::optional<ExternalInstance> parse_profile(const std::string& key, const Profile& profile, const fs::path& root) {
    using Game = loader_id::VersionIdInfo::Game;
    const auto info = loader_id::parse_version_id(profile.last_version_id);
    std::string game;
    switch (info.game) {
        // list leaves such a profile out, and import reports it as an error.
        case Game::None:
            return std::nullopt;
        case Game::Version:
            game = info.game_version;
            break;
        case Game::LatestRelease:
        case Game::LatestSnapshot: {
            const auto catalogue = api::version_list_repository::current_repository();
            // Without a version list the profile's raw version id stands in for the game version,
            // so the profile can still be listed.
            if (!catalogue)
                game = profile.last_version_id;
            else if (info.game == Game::LatestRelease)
                game = catalogue->minecraft_versions.latest.release;
            else
                game = catalogue->minecraft_versions.latest.snapshot;
            break;
        }
    }
    ExternalInstance out;
    out.id = key;
    out.name = text::is_blank(profile.name) ? game : profile.name;
    out.minecraft_version = game;
    out.java_args = unless_blank(profile.java_args);
    out.java_path = unless_blank(profile.java_dir);
    // Only a picture embedded in the profile is taken over; any other icon value is dropped.
    if (profile.icon && profile.icon->starts_with("data:")) out.icon_path = profile.icon;
    if (info.loader)
        out.modloader = common::ExternalModloader{std::string(model::display_name(info.loader->type)),
                                                  info.loader->version.value_or("")};
    // OptiFine is told in the notes and not as the modloader: an empty version gives "OptiFine",
    // "HD_U_I5" gives "OptiFine HD_U_I5".
    if (info.optifine) out.notes = info.optifine->empty() ? "OptiFine" : fmt::format("OptiFine {}", *info.optifine);
    const fs::path game_dir = game_folder_of(profile, root);
    out.fill_content_counts(game_dir);
    // A profile without its own folder gets root itself, so the plain comparison already catches
    // it; the second test also resolves links.
    if (game_dir == root || is_our_directory(game_dir)) out.warning = "shared_game_dir";
    return out;
}

std::vector<fs::path> ProfileSource::default_roots(const std::vector<fs::path>& data_dirs) const {
    std::vector<fs::path> out;
    // The order matters to a search that stops at the first match: data folders a and b give
    // a/.minecraft, a/minecraft, b/.minecraft, b/minecraft.
    for (const auto& d : data_dirs)
        for (const auto name : game_folder_names_) out.push_back(d / name);
    return out;
}

bool ProfileSource::has_instances(const fs::path& root) const {
    return is_file(root / profiles_file_);
}

std::optional<fs::path> ProfileSource::normalize_root(const fs::path& picked) const {
    // The picked folder must hold the profiles file itself; no folder above or below it is tried.
    if (has_instances(picked)) return picked;
    return std::nullopt;
}

std::vector<ExternalInstance> ProfileSource::list(const fs::path& root) const {
    const auto file = common::read_json<ProfilesFile>(root / profiles_file_);
    if (!file) return {};
    const bool ours = is_our_directory(root);
    std::vector<ExternalInstance> out;
    for (const auto& [key, profile] : file->profiles) {
        // Both key and type must match, so a user's own profile under the key "forge" stays listed
        // when its type is not "custom".
        if (ours && (key == "forge" || key == "OptiFine" || key == "NeoForge") && profile.type == "custom") continue;
        if (auto instance = parse_profile(key, profile, root)) out.push_back(std::move(*instance));
    }
    source::detail::sort_by_name(out);
    return out;
}

Imported ProfileSource::import(const fs::path& root, const std::string& id) const {
    const auto file = common::read_json<ProfilesFile>(root / profiles_file_);
    if (!file) throw Error(fmt::format("Failed to read {}", profiles_file_));
    // The file may have changed since it was listed, so the id is looked up again.
    const auto found = file->profiles.find(id);
    if (found == file->profiles.end()) throw Error(fmt::format("Profile not found: {}", id));
    const auto instance = parse_profile(id, found->second, root);
    if (!instance) throw Error(fmt::format("Failed to parse profile: {}", id));
    return common::install(common::build_installation(*instance), game_folder_of(found->second, root), {}, false);
}

}  // namespace wrenfold::installation::import::mojang
