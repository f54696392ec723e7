/*
 * Turns a folder holding a profile.json into a listed instance. Both single-folder entry points
 * end in read and differ only in the folder that an icon path must stay in: none for a folder on
 * disk, the extraction root for an unpacked archive. An unreadable profile or a missing game
 * version ends the read with a reason, while a missing loader, icon or Java setting only leaves
 * that part unset.
 */
#include "installation/import/modrinth_app.hpp"

#include <system_error>

#include "installation/import/loader_id.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::modrinth {

namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
    return v.is_object() ? v.find(key) : nullptr;
}

// The value under `key` looked up as field_str looks: top level when it has
// the key, else "metadata".
const json::Value* lookup(const json::Value& document, std::string_view key) {
    // Presence decides, not the value: with {"name": null, "metadata": {"name": "A"}} the null is
    // returned and the nested name is never looked at.
    if (const auto* top = member(document, key)) return top;
    if (const auto* metadata = member(document, "metadata")) return member(*metadata, key);
    return nullptr;
}

// The second spelling is also tried when the first is present but empty or not a text, since
// field_str gives nothing for those.
std::optional<std::string> first_of(const json::Value& document, std::string_view key, std::string_view other) {
    if (auto v = field_str(document, key)) return v;
    return field_str(document, other);
}

}  // namespace

std::optional<std::string> field_str(const json::Value& document, std::string_view key) {
    const auto* v = lookup(document, key);
    if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
    return v->as_string();
}

std::vector<fs::path> ModrinthLayout::default_roots(const std::vector<fs::path>& data_dirs) const {
    return roots_below(data_dirs, {"com.modrinth.theseus", "ModrinthApp", "com.modrinth.theseus/data"});
}

fs::path ModrinthLayout::instances_dir(const fs::path& root) const {
    return root / "profiles";
}

bool ModrinthLayout::is_instance_dir(const fs::path& folder) const {
    return common::has_entry(folder / "profile.json");
}

source::ParseResult ModrinthLayout::parse(const fs::path&, const fs::path& folder) const {
    return read(folder, nullptr);
}

source::ParseResult ModrinthLayout::parse_extracted(const fs::path& root, const fs::path& folder) const {
    return read(folder, &root);
}

std::vector<source::ParseResult> ModrinthLayout::parse_all(const fs::path& root,
                                                           const std::vector<fs::path>& folders) const {
    return source::parse_utf8_named(*this, root, folders);
}

source::ParseResult ModrinthLayout::read(const fs::path& folder, const fs::path* confine_to) const {
    using namespace common::unreadable;
    // A path that ends in a separator has no last component, and so would give an empty id.
    if (!folder.has_filename()) return std::unexpected(reason(kFile, text::display(folder)));
    const std::string id = text::display(folder.filename());
    const auto profile = common::read_json_or_reason<json::Value>(folder / "profile.json");
    if (!profile) return std::unexpected(profile.error());
    auto version = first_of(*profile, "game_version", "gameVersion");
    if (!version) return std::unexpected(reason(kNoVersion, "profile.json"));

    common::ExternalInstance out;
    out.id = id;
    out.name = field_str(*profile, "name").value_or(id);
    out.minecraft_version = std::move(*version);
    // A loader key that loader_from_key does not know leaves the modloader unset; a known one
    // without a version gets an empty version text.
    if (const auto loader = first_of(*profile, "loader", "loader_type"))
        if (const auto type = loader_id::loader_from_key(*loader))
            out.modloader = common::ExternalModloader{std::string(model::display_name(*type)),
                                                      first_of(*profile, "loader_version", "loaderVersion").value_or("")};
    std::error_code ec;
    const std::optional<fs::path> game_dir =
        fs::is_directory(folder, ec) ? std::optional<fs::path>(folder) : std::nullopt;

    if (const auto icon = field_str(*profile, "icon_path")) {
        // An absolute icon_path replaces the folder in this join and ".." climbs out of it, so the
        // check below has to look at the joined path.
        const fs::path path = folder / fs::path(*icon);
        if (!confine_to || common::resolves_inside(path, *confine_to)) out.icon_path = common::icon_to_data_url(path);
    }
    // An icon_path that was refused or gave no picture falls back to icon.png, then to the first
    // image in the folder.
    if (!out.icon_path) out.icon_path = common::icon_to_data_url(folder / "icon.png");
    if (!out.icon_path) out.icon_path = common::first_image_in_dir(folder);

    if (const auto* java = lookup(*profile, "java"); java && !java->is_null())
        if (const auto* args = member(*java, "extra_arguments"); args && args->is_array()) {
            // Items that are not texts are skipped: ["-Xmx2G", 5, "-Dx=1"] gives "-Xmx2G -Dx=1".
            // With nothing left, java_args stays unset.
            std::string joined;
            for (const auto& a : args->items())
                if (a.is_string()) {
                    if (!joined.empty()) joined += ' ';
                    joined += a.as_string();
                }
            if (!joined.empty()) out.java_args = std::move(joined);
        }
    out.fill_content_counts(game_dir);
    return source::ParsedInstance{std::move(out), {}, game_dir};
}

}  // namespace wrenfold::installation::import::modrinth
