/*
 * Turns a mod jar into one ModMetadata record by probing the loaders' metadata files in a fixed
 * order and keeping the first that is usable. The public parse functions differ only in how they
 * open the archive; parse_archive does the probing, and one from_* function per format maps its
 * file to the common record. Text comes through read_zip_text, which bounds it and checks its
 * encoding before the JSON or TOML reader sees it. A source that gives nothing hands over to the
 * next, while the last one gives a record even when it found nothing.
 */
#include "installation/mod_metadata.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/base64/base64.hpp"
#include "platform/json/stream.hpp"
#include "platform/json/value.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/zip/reader.hpp"

namespace wrenfold::installation::mod_metadata {

namespace {

using json::Value;

// No source takes a text that begins with one; none is removed.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Takes null so that the result of a find can be passed straight in; a value of the wrong type
// counts as missing, like an absent key.
std::optional<std::string> string_member(const Value* object, std::string_view key) {
    if (!object || !object->is_object()) return std::nullopt;
    const Value* v = object->find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        // The separator is written only once there is text before it, so the first name gets none.
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

std::optional<std::string> fabric_authors(const Value* authors) {
    if (!authors || !authors->is_array()) return std::nullopt;
    std::vector<std::string> names;
    // An entry is either a plain string or an object with a "name"; others are skipped. ["A",
    // {"name": "B"}, 3] gives "A, B".
    for (const auto& a : authors->items()) {
        if (a.is_string()) {
            names.push_back(a.as_string());
        } else if (auto name = string_member(&a, "name")) {
            names.push_back(*name);
        }
    }
    // A list without one usable name is absent here, whereas mcmod_authors gives an empty text for
    // it.
    if (names.empty()) return std::nullopt;
    return join(names);
}

// Contributors are an object keyed by name, so the keys are the result and the roles are dropped.
std::optional<std::string> quilt_contributors(const Value* contributors) {
    if (!contributors || !contributors->is_object() || contributors->members().empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [name, role] : contributors->members()) names.push_back(name);
    // The sort must come before the erase, since unique drops only equal neighbours. It also makes
    // the result alphabetical by bytes instead of following the file's order.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return join(names);
}

// An "authorList" array wins even when it is empty; the plain "authors" string is read only when
// that key is missing or is no array.
std::optional<std::string> mcmod_authors(const Value* entry) {
    if (!entry || !entry->is_object()) return std::nullopt;
    if (const Value* list = entry->find("authorList"); list && list->is_array()) {
        std::vector<std::string> names;
        for (const auto& a : list->items())
            if (a.is_string()) names.push_back(a.as_string());
        return join(names);  // an array without names is the empty text, present
    }
    return string_member(entry, "authors");
}

std::optional<ModMetadata> from_fabric(const zip::Archive& archive) {
    auto doc = parse_json(read_zip_text(archive, "fabric.mod.json"));
    // Text that parses as JSON settles the source, even if it is not an object: the record then
    // has empty fields and no later source is tried.
    if (!doc) return std::nullopt;
    ModMetadata m;
    m.name = string_member(&*doc, "name").value_or("");
    m.version = string_member(&*doc, "version").value_or("");
    m.description = string_member(&*doc, "description");
    // Here find is called directly on the document, so the object check that string_member makes
    // for the other fields has to be made by hand.
    m.authors = doc->is_object() ? fabric_authors(doc->find("authors")) : std::nullopt;
    m.icon_path = string_member(&*doc, "icon");
    return m;
}

std::optional<ModMetadata> from_quilt(const zip::Archive& archive) {
    auto doc = parse_json(read_zip_text(archive, "quilt.mod.json"));
    if (!doc || !doc->is_object()) return std::nullopt;
    const Value* loader = doc->find("quilt_loader");
    // Without its "quilt_loader" block the file does not count, and the search goes on with the
    // TOML sources.
    if (!loader) return std::nullopt;
    const Value* metadata = loader->is_object() ? loader->find("metadata") : nullptr;
    // Metadata of another type is treated as missing, so the lookups below meet either an object
    // or null.
    if (metadata && !metadata->is_object()) metadata = nullptr;
    ModMetadata m;
    // The id stands in for a name that is missing or no string: a block with only "id": "abc" and
    // "version": "1.0" gives the name "abc". An empty name is kept as it is.
    m.name = string_member(metadata, "name").or_else([&] { return string_member(loader, "id"); }).value_or("");
    m.version = string_member(loader, "version").value_or("");
    m.description = string_member(metadata, "description");
    m.authors = metadata ? quilt_contributors(metadata->find("contributors")) : std::nullopt;
    m.icon_path = string_member(metadata, "icon");
    return m;
}

std::optional<ModMetadata> from_toml(const zip::Archive& archive, std::string_view entry) {
    auto info = try_mods_toml(archive, entry);
    if (!info) return std::nullopt;
    ModMetadata m;
    m.name = info->name.value_or("");
    m.version = info->version.value_or("");
    m.description = std::move(info->description);
    m.authors = std::move(info->authors);
    m.icon_path = std::move(info->icon_path);
    return m;
}

// Gives a plain record, not an optional, because it ends the chain: every failure here returns the
// empty record.
ModMetadata from_mcmod(const zip::Archive& archive) {
    ModMetadata m;
    auto doc = parse_json(read_zip_text(archive, "mcmod.info"));
    if (!doc) return m;
    // Two layouts are read: a bare array of mods, or an object holding that array under "modList".
    // Only the first mod is used.
    const Value* list = doc->is_array() ? &*doc : (doc->is_object() ? doc->find("modList") : nullptr);
    if (!list || !list->is_array() || list->items().empty()) return m;
    const Value* entry = &list->items().front();
    m.name = string_member(entry, "name").value_or("");
    m.version = string_member(entry, "version").value_or("");
    m.description = string_member(entry, "description");
    m.authors = mcmod_authors(entry);
    m.icon_path = string_member(entry, "logoFile");
    return m;
}

// Being listed in the archive is not enough: an entry that open_entry refuses by throwing counts
// as absent.
bool can_open(const zip::Archive& archive, std::string_view name) {
    auto index = archive.find(name);
    if (!index) return false;
    try {
        (void)archive.open_entry(*index);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A TOML string, trimmed; empty or placeholder values count as missing.
std::optional<std::string> toml_text(const toml::table& table, std::string_view key) {
    const auto* node = table.get(key);
    if (!node) return std::nullopt;
    const auto* s = node->as_string();
    if (!s) return std::nullopt;
    const std::string_view trimmed = unicode::trim(s->get());
    if (trimmed.empty() || is_placeholder(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> manifest_version(const zip::Archive& archive) {
    auto manifest = read_zip_text(archive, "META-INF/MANIFEST.MF");
    if (!manifest) return std::nullopt;
    std::string_view rest = *manifest;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // The last line must empty `rest` explicitly: npos + 1 wraps to 0, so the substr would
        // give the same text again and the loop would never end.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // The line is split at its first colon, so a value may contain colons itself.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!text::iequals(unicode::trim(line.substr(0, colon)), "Implementation-Version")) continue;
        const std::string_view value = unicode::trim(line.substr(colon + 1));
        // An empty or placeholder value does not end the search; a later line with the same key
        // can still give the version.
        if (!value.empty() && !is_placeholder(value)) return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<json::Value> parse_json(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // A byte-order mark is no JSON; the reader would skip it silently.
    if (text->starts_with(kByteOrderMark)) return std::nullopt;
    try {
        // A huge number in a member nobody reads ("custom") costs nothing else.
        return json::parse(*text, json::Numbers::AnyMagnitude);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> read_zip_text(const zip::Archive& archive, std::string_view entry_name) {
    auto index = archive.find(entry_name);
    if (!index) return std::nullopt;
    try {
        std::string bytes = archive.read(*index, kTextLimit);
        // The read stops at kTextLimit, so a longer entry is judged by its first part: a character
        // cut in two at the limit makes the whole text absent.
        if (!text::is_valid_utf8(bytes)) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ModsTomlInfo> try_mods_toml(const zip::Archive& archive, std::string_view entry_name) {
    auto text = read_zip_text(archive, entry_name);
    // Refused as the JSON sources refuse it: the TOML reader would skip it.
    if (!text || text->starts_with(kByteOrderMark)) return std::nullopt;
    toml::table doc;
    try {
        doc = toml::parse(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto* mods = doc.get_as<toml::array>("mods");
    // Without a first mod the source is absent and the next one gets its turn, even if the
    // manifest names a version.
    if (!mods || mods->empty()) return std::nullopt;
    const auto* first = mods->get(0)->as_table();
    ModsTomlInfo info;
    // A first element that is no table leaves the fields unset, but the info is still returned and
    // may yet get its version from the manifest.
    if (first) {
        info.name = toml_text(*first, "displayName");
        info.version = toml_text(*first, "version");
        info.description = toml_text(*first, "description");
        info.authors = toml_text(*first, "authors");
        info.icon_path = toml_text(*first, "logoFile");
    }
    // toml_text has already dropped placeholders, so a version of "${file.jarVersion}" arrives
    // here as missing and the manifest is asked.
    if (!info.version) info.version = manifest_version(archive);
    return info;
}

bool is_placeholder(std::string_view text) {
    const std::string_view t = unicode::trim(text);
    // The whole trimmed text must be the placeholder: " ${version} " counts, "1.0-${build}" does
    // not.
    return t.size() >= 2 && t.starts_with("${") && t.ends_with('}');
}

std::optional<std::string> read_icon_base64(const zip::Archive& archive, std::string_view icon_path) {
    while (icon_path.starts_with('/')) icon_path.remove_prefix(1);
    // The lookup is by exact name, hence the stripping above: "/assets/icon.png" is searched as
    // "assets/icon.png".
    auto index = archive.find(icon_path);
    if (!index) return std::nullopt;
    std::string bytes;
    try {
        bytes = archive.read(*index, kIconLimit);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The type follows from the ending of the name alone, compared with case; the bytes are not
    // looked at, and any other ending is labelled PNG.
    std::string_view type = "image/png";
    if (icon_path.size() >= 4) {
        if (icon_path.ends_with(".jpg") || icon_path.ends_with(".jpeg"))
            type = "image/jpeg";
        else if (icon_path.ends_with(".gif"))
            type = "image/gif";
        else if (icon_path.ends_with(".svg"))
            type = "image/svg+xml";
    }
    return fmt::format("data:{};base64,{}", type, base64::encode(bytes));
}

namespace {

// Takes a function that opens the archive instead of an open one, so that a failure to open is
// caught here once for all three callers.
std::optional<ModMetadata> parse_archive(const std::function<zip::Archive()>& open) {
    std::optional<zip::Archive> archive;
    try {
        archive.emplace(open());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Probed apart from the metadata, so the flag is set whichever source wins, and also when none
    // of them names anything.
    const bool optifine =
        can_open(*archive, "optifine/Installer.class") || can_open(*archive, "optifine/OptiFineClassTransformer.class");
    // The order decides for a jar that carries files of several loaders: the first usable one
    // supplies all the fields, and they are never mixed.
    std::optional<ModMetadata> m = from_fabric(*archive);
    if (!m) m = from_quilt(*archive);
    if (!m) m = from_toml(*archive, "META-INF/mods.toml");
    if (!m) m = from_toml(*archive, "META-INF/neoforge.mods.toml");
    if (!m) m = from_mcmod(*archive);
    // from_mcmod always gives a record, so `m` holds a value here.
    m->is_optifine = optifine;
    return m;
}

}  // namespace

std::optional<ModMetadata> parse_mod_jar(const std::filesystem::path& path) {
    return parse_archive([&] { return zip::Archive::open(path); });
}

std::optional<ModMetadata> parse_mod_jar_bytes(std::string_view bytes) {
    // The archive is gone when this returns and the record owns its strings, so `bytes` need only
    // outlive the call.
    return parse_archive([&] { return zip::Archive::from_memory(bytes); });
}

std::optional<ModMetadata> parse_mod_jar_fd(int fd) {
    return parse_archive([&] { return zip::Archive::from_fd(fd); });
}

}  // namespace wrenfold::installation::mod_metadata
