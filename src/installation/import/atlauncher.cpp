/*
 * Recognises ATLauncher instance folders and reads each one's "instance.json" into the common form
 * shared by the importers. Parsing walks the JSON through small helpers that answer null for
 * anything absent or of the wrong type, so just an unreadable document, a missing version or a
 * folder path without a name makes an instance unreadable. Other gaps are filled by fallbacks.
 */
#include "installation/import/atlauncher.hpp"

#include <system_error>

#include "installation/import/loader_id.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::atlauncher {

namespace {

// Accepts null, so lookups can be chained without a check at each level. The result points into
// the document, which must outlive it.
const json::Value* member(const json::Value* v, std::string_view key) {
    return v && v->is_object() ? v->find(key) : nullptr;
}

const std::string* text_of(const json::Value* v) {
    return v && v->is_string() ? &v->as_string() : nullptr;
}

// Treats an empty string like an absent one, so that the fallbacks in parse apply to both.
const std::string* non_empty(const json::Value* v) {
    const auto* t = text_of(v);
    return t && !t->empty() ? t : nullptr;
}

}  // namespace

std::vector<fs::path> AtLauncherLayout::default_roots(const std::vector<fs::path>& data_dirs) const {
    return roots_below(data_dirs, {"ATLauncher", "atlauncher"});
}

fs::path AtLauncherLayout::instances_dir(const fs::path& root) const {
    return root / "instances";
}

bool AtLauncherLayout::is_instance_dir(const fs::path& folder) const {
    return common::has_entry(folder / "instance.json") && !common::has_entry(folder / "mmc-pack.json");
}

source::ParseResult AtLauncherLayout::parse(const fs::path&, const fs::path& folder) const {
    using namespace common::unreadable;
    // A path such as "/" has no last component to serve as the id.
    if (!folder.has_filename()) return std::unexpected(reason(kFile, text::display(folder)));
    const std::string id = text::display(folder.filename());
    const auto document = common::read_json_or_reason<json::Value>(folder / "instance.json");
    if (!document) return std::unexpected(document.error());
    const json::Value* launcher = member(&*document, "launcher");
    const std::string* version = non_empty(member(launcher, "minecraftVersion"));
    // The launcher's own field comes first; the top-level "id" is used when that is absent, empty
    // or no string.
    if (!version) version = non_empty(member(&*document, "id"));
    if (!version) return std::unexpected(reason(kNoVersion, "instance.json"));

    common::ExternalInstance out;
    out.id = id;
    // Falls back from "name" to "pack" and then to the folder name, so the instance is never
    // nameless in the list.
    const std::string* name = non_empty(member(launcher, "name"));
    if (!name) name = non_empty(member(launcher, "pack"));
    out.name = name ? *name : id;
    out.minecraft_version = *version;
    const json::Value* loader = member(launcher, "loaderVersion");
    // An unknown loader type leaves the instance without a loader instead of refusing it. A known
    // type without a version is kept, with an empty version.
    if (const auto* type = text_of(member(loader, "type")))
        if (const auto kind = loader_id::loader_from_key(*type)) {
            const auto* loader_version = text_of(member(loader, "version"));
            out.modloader = common::ExternalModloader{std::string(model::display_name(*kind)),
                                                      loader_version ? *loader_version : std::string()};
        }
    std::error_code ec;
    // The instance folder doubles as the game folder, but is passed on as such only if it really
    // is a directory.
    const std::optional<fs::path> game_dir =
        fs::is_directory(folder, ec) ? std::optional<fs::path>(folder) : std::nullopt;
    out.icon_path = common::first_image_in_dir(folder);
    out.fill_content_counts(game_dir);
    return source::ParsedInstance{std::move(out), {}, game_dir};
}

std::vector<source::ParseResult> AtLauncherLayout::parse_all(const fs::path& root,
                                                             const std::vector<fs::path>& folders) const {
    return source::parse_utf8_named(*this, root, folders);
}

}  // namespace wrenfold::installation::import::atlauncher
