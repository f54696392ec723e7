/*
 * Finds CurseForge instances and turns each "minecraftinstance.json" into a parsed instance. Both
 * parse and parse_extracted end in read and differ only in whether the profile image must lie
 * inside the extraction folder. A missing game version or unreadable JSON ends the reading with a
 * reason, while an unknown loader or absent icon only leaves that field unset.
 */
#include "installation/import/curseforge.hpp"

#include <system_error>

#include "installation/import/loader_id.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::curseforge {

std::vector<fs::path> CurseForgeLayout::default_roots(const std::vector<fs::path>& data_dirs) const {
    return roots_below(data_dirs, {"curseforge/minecraft", "CurseForge/minecraft"});
}

fs::path CurseForgeLayout::instances_dir(const fs::path& root) const {
    return root / "Instances";
}

// Existence is enough here, so a folder with a damaged file is still taken as an instance and read
// gives the reason.
bool CurseForgeLayout::is_instance_dir(const fs::path& folder) const {
    std::error_code ec;
    return fs::exists(folder / "minecraftinstance.json", ec);
}

source::ParseResult CurseForgeLayout::parse(const fs::path&, const fs::path& folder) const {
    return read(folder, nullptr);
}

source::ParseResult CurseForgeLayout::parse_extracted(const fs::path& root, const fs::path& folder) const {
    return read(folder, &root);
}

source::ParseResult CurseForgeLayout::read(const fs::path& folder, const fs::path* confine_to) const {
    using namespace common::unreadable;
    // A path ending in a separator has no last name, and the id is taken from that name.
    if (!folder.has_filename()) return std::unexpected(reason(kFile, text::display(folder)));
    const std::string id = text::display(folder.filename());
    const auto file = common::read_json_or_reason<CfInstance>(folder / "minecraftinstance.json");
    if (!file) return std::unexpected(file.error());

    common::ExternalInstance out;
    if (!file->game_version.empty())
        out.minecraft_version = file->game_version;
    else if (file->base_mod_loader && !file->base_mod_loader->minecraft_version.empty())
        out.minecraft_version = file->base_mod_loader->minecraft_version;
    else
        return std::unexpected(reason(kNoVersion, "minecraftinstance.json"));
    out.id = id;
    out.name = file->name.empty() ? id : file->name;
    if (file->base_mod_loader) {
        const std::string& name = file->base_mod_loader->name;
        // Split at the first dash, so the version may hold more: "fabric-0.15.7-beta" gives
        // "fabric" and "0.15.7-beta". With no dash, nothing after it or an unknown key, the
        // instance has no loader.
        const auto dash = name.find('-');
        if (dash != std::string::npos && dash + 1 < name.size())
            if (const auto type = loader_id::loader_from_key(std::string_view(name).substr(0, dash)))
                out.modloader = common::ExternalModloader{std::string(model::display_name(*type)), name.substr(dash + 1)};
    }
    if (file->profile_image_path && !file->profile_image_path->empty()) {
        const fs::path image(*file->profile_image_path);
        if (!confine_to || common::resolves_inside(image, *confine_to)) out.icon_path = common::icon_to_data_url(image);
    }
    // Also reached when the profile image was refused or could not be read.
    if (!out.icon_path) out.icon_path = common::first_image_in_dir(folder);
    out.fill_content_counts(folder);
    return source::ParsedInstance{std::move(out), {}, folder};
}

}  // namespace wrenfold::installation::import::curseforge
