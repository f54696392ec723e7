/*
 * Finds GDLauncher instances and reads their "config.json" as a loose JSON tree instead of a fixed
 * struct. The member helper walks that tree and gives null for whatever is absent, so one odd
 * field does not fail the whole file. Only the game version is required of the config; loader,
 * times and icon fall back to empty values.
 */
#include "installation/import/gdlauncher.hpp"

#include <system_error>

#include "installation/import/loader_id.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::gdlauncher {

namespace {

// A JSON integer without fraction or exponent, not negative, within 64 bits.
std::optional<std::uint64_t> non_negative_integer(const json::Value* v) {
    // Null is accepted so that the result of member can be passed straight in.
    if (!v || !v->is_integral()) return std::nullopt;
    try {
        return json::read<std::uint64_t>(*v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A value that is no object has no members, so lookups can be chained: with "loader" a plain
// string, "mcVersion" is simply not found.
const json::Value* member(const json::Value& object, std::string_view key) {
    return object.is_object() ? object.find(key) : nullptr;
}

}  // namespace

std::vector<fs::path> GdLauncherLayout::default_roots(const std::vector<fs::path>& data_dirs) const {
    return roots_below(data_dirs, {"gdlauncher_next", "GDLauncher"});
}

fs::path GdLauncherLayout::instances_dir(const fs::path& root) const {
    return root / "instances";
}

bool GdLauncherLayout::is_instance_dir(const fs::path& folder) const {
    const auto config = common::read_json<json::Value>(folder / "config.json");
    return config && member(*config, "loader") != nullptr;
}

source::ParseResult GdLauncherLayout::parse(const fs::path&, const fs::path& folder) const {
    using namespace common::unreadable;
    if (!folder.has_filename()) return std::unexpected(reason(kFile, text::display(folder)));
    const std::string id = text::display(folder.filename());
    const auto config = common::read_json_or_reason<json::Value>(folder / "config.json");
    if (!config) return std::unexpected(config.error());
    const json::Value* loader = member(*config, "loader");
    const json::Value* mc = loader ? member(*loader, "mcVersion") : nullptr;
    if (!mc || !mc->is_string() || mc->as_string().empty())
        return std::unexpected(reason(kNoVersion, "config.json"));

    common::ExternalInstance out;
    out.id = id;
    // The folder name serves as both id and name.
    out.name = id;
    out.minecraft_version = mc->as_string();
    if (const json::Value* key = member(*loader, "loaderType"); key && key->is_string())
        if (const auto type = loader_id::loader_from_key(key->as_string())) {
            // A missing or non-text version becomes "", which build_installation turns into a
            // loader without a version.
            const json::Value* version = member(*loader, "loaderVersion");
            out.modloader = common::ExternalModloader{std::string(model::display_name(*type)),
                                                      version && version->is_string() ? version->as_string() : ""};
        }
    // Divided down to whole seconds, as build_installation multiplies by 1000 again: 90500 becomes
    // 90 and later 90000. Missing or negative values count as 0.
    out.total_played_time = non_negative_integer(member(*config, "timePlayed")).value_or(0) / 1000;
    out.last_launch_time = non_negative_integer(member(*config, "lastPlayed")).value_or(0);
    out.icon_path = common::first_image_in_dir(folder);
    out.fill_content_counts(folder);
    return source::ParsedInstance{std::move(out), {}, folder};
}

// One such folder in any data folder is enough; one that cannot be examined counts as absent.
bool GdLauncherLayout::stores_unreadable_format(const std::vector<fs::path>& data_dirs) const {
    for (const auto& d : data_dirs) {
        std::error_code ec;
        if (fs::is_directory(d / "gdlauncher_carbon", ec)) return true;
    }
    return false;
}

}  // namespace wrenfold::installation::import::gdlauncher
