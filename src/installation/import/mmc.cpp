/*
 * Turns an instance folder into an installation in three steps. Parsing reads the settings and the
 * component list into a neutral record and returns a reason when a needed file cannot be used.
 * Building the installation then carries the additional components over, and the step after the
 * import reads each one's patch from the old folder and writes its metadata under the new launch
 * directory. That last step works from the component list the second one filled, so it has to come
 * after it, and it logs a problem and goes on instead of failing.
 */
#include "installation/import/mmc.hpp"

#include <array>
#include <charconv>
#include <system_error>
#include <type_traits>

#include "config/origins.hpp"
#include "installation/import/loader_id.hpp"
#include "installation/import/mmc_libraries.hpp"
#include "platform/ini/ini.hpp"
#include "platform/json/indent.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/read_bounded.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::mmc {

namespace {

const auto& logger() {
    static const auto log = log::get("installation::import::mmc");
    return log;
}

// The uids that parse keeps out of extra_components. The four loaders known to
// loader_id::loader_from_uid are among them; a loader added there but not here would be recorded
// both as the modloader and as an additional component.
constexpr std::array<std::string_view, 7> kCoreUids{"net.minecraft",
                                                     "net.minecraftforge",
                                                     "net.neoforged",
                                                     "net.fabricmc.fabric-loader",
                                                     "org.quiltmc.quilt-loader",
                                                     "com.azul.java",
                                                     "net.java.openjdk"};

// Uid prefixes whose components get the GTNH_META_URL origin in build_installation. The comparison
// respects case.
constexpr std::array<std::string_view, 3> kGtnhPrefixes{"me.eigenraven.", "com.gtnewhorizons.",
                                                        "com.github.GTNewHorizons."};

// find_icon tries the extensions in this order, so "png" wins when an icon exists in several
// formats.
constexpr std::array<std::string_view, 6> kIconExtensions{"png", "webp", "jpg", "jpeg", "svg", "ico"};

// A fixed time for both date fields, so the same patch gives the same document on each import.
constexpr std::string_view kEpoch = "1970-01-01T00:00:00+00:00";

bool is_core(std::string_view uid) {
    for (const auto core : kCoreUids)
        if (uid == core) return true;
    return false;
}

const std::string* entry(const ini::Entries& section, std::string_view key) {
    const auto it = section.find(key);
    return it == section.end() ? nullptr : &it->second;
}

// Only the exact text "true" counts; "True", "1" and a missing key are all false.
bool flag(const ini::Entries& section, std::string_view key) {
    const auto* v = entry(section, key);
    return v && *v == "true";
}

// Decimal digits after one optional "+" (or "-" where `T` is signed), the
// whole value, within the range of T.
template <class T>
std::optional<T> decimal(const std::string* value) {
    if (!value) return std::nullopt;
    std::string_view s = *value;
    bool negative = false;
    // For an unsigned T a "-" is left in place and then fails the digit test, so "-5" is refused
    // and not wrapped to a huge number.
    if (!s.empty() && (s.front() == '+' || (std::is_signed_v<T> && s.front() == '-'))) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // The sign is put back only when negative, because from_chars reads a "-" but not a "+":
    // "+512" is parsed as "512".
    const std::string digits = negative ? "-" + std::string(s) : std::string(s);
    T out{};
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // A number outside the range of T is unset, not clamped: 3000000000 as an int32_t gives
    // nothing.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return out;
}

// Keeps apart a missing key, which gives nothing, and a key with an empty value, which gives an
// empty string.
std::optional<std::string> text_entry(const ini::Entries& section, std::string_view key) {
    const auto* v = entry(section, key);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<fs::path> game_folder(const fs::path& folder) {
    // When both folders exist, ".minecraft" is taken.
    for (const char* name : {".minecraft", "minecraft"})
        if (common::has_entry(folder / name)) return folder / name;
    return std::nullopt;
}

// Looks in three places, from the most to the least specific: the icon named by "iconKey" in the
// shared icons folder, "icon.png" in the game folder, then an image in the instance folder itself.
std::optional<std::string> find_icon(const fs::path& root, const fs::path& folder, const ini::Entries& section,
                                     const std::optional<fs::path>& game_dir) {
    if (const auto* key = entry(section, "iconKey")) {
        // The key comes from a settings file and becomes part of a path, so a key that is not a
        // plain file name is logged and the search moves on to the other places.
        if (common::is_plain_name(*key)) {
            for (const auto ext : kIconExtensions) {
                const fs::path candidate = root / "icons" / fs::path(*key + "." + std::string(ext));
                if (!common::has_entry(candidate)) continue;
                // A file that exists but gives no icon does not end the search; the next extension
                // is tried.
                if (auto icon = common::icon_to_data_url(candidate)) return icon;
            }
        } else {
            logger()->warn("Ignoring the icon key {} of {}: not a plain file name", text::quoted(std::string_view(*key)),
                           text::display(folder));
        }
    }
    if (game_dir && common::has_entry(*game_dir / "icon.png")) return common::icon_to_data_url(*game_dir / "icon.png");
    return common::first_image_in_dir(folder);
}

const json::Value* member(const json::Value& v, std::string_view key) {
    return v.is_object() ? v.find(key) : nullptr;
}

// A missing or non-string value becomes an empty string, so the document has the key in either
// case.
json::Value text_or_empty(const json::Value* v) {
    return json::Value::string(v && v->is_string() ? v->as_string() : std::string());
}

}  // namespace

// Pairs each data folder with each folder name, in that order, without looking at the disk: two
// data folders and three names give six candidates.
std::vector<fs::path> MmcLayout::default_roots(const std::vector<fs::path>& data_dirs) const {
    std::vector<fs::path> out;
    for (const auto& d : data_dirs)
        for (const auto name : folder_names_) out.push_back(d / fs::path(name));
    return out;
}

fs::path MmcLayout::instances_dir(const fs::path& root) const {
    return root / "instances";
}

bool MmcLayout::is_instance_dir(const fs::path& folder) const {
    return common::has_entry(folder / "instance.cfg") && common::has_entry(folder / "mmc-pack.json");
}

source::ParseResult MmcLayout::parse(const fs::path& root, const fs::path& folder) const {
    using namespace common::unreadable;
    // A path that ends in a slash has no file name, and the id is made from that name.
    if (!folder.has_filename()) return std::unexpected(reason(kFile, text::display(folder)));
    const std::string id = text::display(folder.filename());

    std::string cfg_text;
    try {
        cfg_text = paths::read_file(folder / "instance.cfg", common::kMaxFileBytes);
    } catch (const paths::ReadError& e) {
        // EFBIG stands for a file above kMaxFileBytes, which is reported as damaged; other read
        // errors are reported as a file problem.
        return std::unexpected(reason(e.code() == EFBIG ? kDamaged : kFile, "instance.cfg"));
    }
    const auto cfg = ini::parse(cfg_text);
    if (!cfg) {
        logger()->warn("Cannot read the instance.cfg of {}: {}", text::display(folder), cfg.error());
        return std::unexpected(reason(kDamaged, "instance.cfg"));
    }
    const ini::Entries* general = cfg->section("General");
    // Without a "General" section the entries ahead of the first section header are used. Both
    // choices live inside cfg, so this reference is good only as long as cfg is.
    const ini::Entries& section = general ? *general : cfg->preamble;

    const auto pack = common::read_json_or_reason<MmcPack>(folder / "mmc-pack.json");
    if (!pack) return std::unexpected(pack.error());
    // Points into pack->components, which must not change while it is in use. The first
    // "net.minecraft" entry counts if there are several.
    const MmcComponent* game = nullptr;
    for (const auto& c : pack->components)
        if (c.uid == "net.minecraft") {
            game = &c;
            break;
        }
    // The installation needs a game version, so a pack without the game, or with the game but no
    // cached version, cannot be imported.
    if (!game || !game->cached_version) return std::unexpected(reason(kNoVersion, "mmc-pack.json"));

    common::ExternalInstance out;
    out.id = id;
    // The folder name stands in only when the key is missing; a name that is present but empty
    // stays empty.
    out.name = text_entry(section, "name").value_or(id);
    out.minecraft_version = *game->cached_version;
    for (const auto& c : pack->components)
        if (const auto type = loader_id::loader_from_uid(c.uid)) {
            out.modloader = common::ExternalModloader{std::string(model::display_name(*type)),
                                                      c.cached_version.value_or("")};
            // The first loader in the pack wins. A later one is dropped altogether, since the next
            // loop skips core uids.
            break;
        }
    for (const auto& c : pack->components) {
        if (is_core(c.uid)) continue;
        // A uid names a patch file and a components folder.
        if (!common::is_plain_name(c.uid)) {
            logger()->warn("Skipping component {} of {}: not a plain file name", text::quoted(std::string_view(c.uid)),
                           text::display(folder));
            continue;
        }
        // A missing version is stored as an empty string here, and build_installation turns that
        // back into an unset version.
        out.extra_components.push_back({c.uid, c.cached_version.value_or("")});
    }
    const auto game_dir = game_folder(folder);
    out.icon_path = find_icon(root, folder, section, game_dir);
    // These three settings count only while their override flag is on, so a Java path left in the
    // file with the flag off is ignored.
    if (flag(section, "OverrideJavaLocation")) out.java_path = text_entry(section, "JavaPath");
    if (flag(section, "OverrideJavaArgs")) out.java_args = text_entry(section, "JvmArgs");
    // Text that is not a whole number in range leaves the limit unset, and the import goes on.
    if (flag(section, "OverrideMemory")) out.max_memory = decimal<std::int32_t>(entry(section, "MaxMemAlloc"));
    out.total_played_time = decimal<std::uint64_t>(entry(section, "totalTimePlayed")).value_or(0);
    out.last_launch_time = decimal<std::uint64_t>(entry(section, "lastLaunchTime")).value_or(0);
    out.notes = text_entry(section, "notes");
    out.fill_content_counts(game_dir);
    return source::ParsedInstance{std::move(out), {}, game_dir};
}

std::vector<source::ParseResult> MmcLayout::parse_all(const fs::path& root,
                                                      const std::vector<fs::path>& folders) const {
    return source::parse_utf8_named(*this, root, folders);
}

model::Installation MmcLayout::build_installation(const source::ParsedInstance& parsed) const {
    model::Installation installation = common::build_installation(parsed.instance);
    // Drops whatever the common builder put there, so the list holds exactly one component for
    // each additional one, in pack order.
    installation.components.clear();
    for (const auto& extra : parsed.instance.extra_components) {
        // Built in place rather than moved in: g++ 12 warns, wrongly, that the
        // moved optional may be unset.
        model::Component& c = installation.components.emplace_back();
        c.uid = extra.loader_type;
        if (!extra.version.empty()) c.version = extra.version;
        for (const auto prefix : kGtnhPrefixes)
            if (c.uid.starts_with(prefix)) {
                c.meta_url = config::origins::get(GTNH_META_URL);
                break;
            }
    }
    return installation;
}

// More than a conversion: rewrite_library may copy local jars into libraries_dir while the
// document is being built.
json::Value component_document(const json::Value& patch, const std::optional<std::string>& version,
                               const fs::path& instance_dir, const fs::path& libraries_dir) {
    using json::Value;
    std::vector<Value> jvm;
    // Entries that are not strings are left out, and anything but an array counts as no arguments.
    if (const auto* args = member(patch, "+jvmArgs"); args && args->is_array())
        for (const auto& a : args->items())
            if (a.is_string()) jvm.push_back(a);
    std::vector<Value> libraries;
    if (const auto* libs = member(patch, "libraries"); libs && libs->is_array())
        for (const auto& l : libs->items()) libraries.push_back(rewrite_library(instance_dir, libraries_dir, l));
    std::vector<Value::Member> members{
        {"arguments", Value::object({{"game", Value::array()}, {"jvm", Value::array(std::move(jvm))}})},
        {"id", text_or_empty(member(patch, "uid"))},
        {"libraries", Value::array(std::move(libraries))},
        {"mainClass", text_or_empty(member(patch, "mainClass"))},
        {"releaseTime", Value::string(std::string(kEpoch))},
        {"time", Value::string(std::string(kEpoch))},
        {"type", Value::string("release")},
    };
    // The version the component download records for what it caches: with it
    // the launch takes this file as that version's metadata.
    if (version) members.emplace_back("version", Value::string(*version));
    return Value::object(std::move(members));
}

void MmcLayout::after_import(const model::Installation& installation, const fs::path& folder) const {
    const fs::path patches = folder / "patches";
    const fs::path launch_dir = installation.launch_directory_path();
    const fs::path libraries = launch_dir / "libraries";
    for (const auto& component : installation.components) {
        const std::string& uid = component.uid;
        // The uid becomes both a file name and a folder name below. The test from parse is
        // repeated because this method works from the installation record, not from the parsed
        // pack.
        if (!common::is_plain_name(uid)) {
            logger()->warn("Skipping component {}: not a plain file name", text::quoted(std::string_view(uid)));
            continue;
        }
        const fs::path patch_path = patches / fs::path(uid + ".json");
        if (!common::has_entry(patch_path)) {
            logger()->warn("Patch not found for component {}: {}", uid, text::display(patch_path));
            continue;
        }
        const auto patch = common::read_json<json::Value>(patch_path);
        if (!patch) {
            logger()->warn("Failed to read patch for {}", uid);
            continue;
        }
        // Local libraries are copied during this call, before component.json is written, so the
        // metadata does not appear ahead of the jars it names.
        const json::Value document = component_document(*patch, component.version, folder, libraries);
        const fs::path dir = launch_dir / "components" / fs::path(uid);
        std::error_code ec;
        fs::create_directories(dir, ec);
        // A folder that already exists is no error here, so importing over an earlier component
        // folder goes on and writes the file again.
        if (ec) {
            logger()->warn("Failed to create component dir for {}: {}", uid, text::os_error(ec));
            continue;
        }
        std::string bytes;
        // An exception while turning the document into text costs only this component; the loop
        // goes on with the next one.
        try {
            bytes = json::indent(json::to_text(document), json::KeyOrder::Sorted);
        } catch (const std::exception& e) {
            logger()->warn("Failed to serialize manifest for {}: {}", uid, e.what());
            continue;
        }
        const fs::path file = dir / "component.json";
        if (const int rc = paths::write_atomically(file, bytes, paths::unique_temp_beside(file), 0644); rc != 0)
            logger()->warn("Failed to write component manifest for {}: {}", uid, text::os_error(rc));
    }
}

}  // namespace wrenfold::installation::import::mmc
