/*
 * Finds Legacy Launcher versions and works out which game folder each one uses. Settings files
 * come first: package_settings and settings_locations list them in order of precedence, and
 * SettingsLocation reads one and tells whether it governs a given root. The separation found that
 * way goes into parse_version, which loads the version's manifest chain, derives game version,
 * loader and OptiFine, and picks the root or a folder below "home". For many versions, parse_all
 * finds the separation once and shares one manifest cache.
 */
#include "installation/import/legacy_launcher.hpp"

#include <limits>
#include <set>

#include "installation/import/common.hpp"
#include "installation/import/loader_id.hpp"
#include "platform/paths/read_bounded.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/utf16.hpp"

namespace wrenfold::installation::import::legacy_launcher {

namespace {

using common::ExternalInstance;
using common::ExternalModloader;
using source::ParsedInstance;
using source::ParseResult;

bool is_dir(const fs::path& p) {
    // The error code keeps the call from throwing; a path that cannot be examined counts as no
    // folder.
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto [c, len] = text::decode_utf8_at(s, i);
        // Decoded by character, so white space beyond ASCII is skipped too. A length of 0 marks
        // bytes that do not decode, and the trimming stops there.
        if (len == 0 || !unicode::is_white_space(c)) break;
        i += len;
    }
    return s.substr(i);
}

// Lines end at "\n", a "\r" before it belongs to the ending.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        // A last line without "\n" is still passed on, but text ending in "\n" gives no extra
        // empty line: "a\r\nb" and "a\r\nb\n" both give "a" and "b".
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// A "\u" operand: an optional "+" and hexadecimal digits.
std::optional<char16_t> hex_unit(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : s) {
        const int d = text::hex_value(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
    }
    // unescape passes at most four characters, so the value is at most 0xFFFF and the cast loses
    // nothing.
    return static_cast<char16_t>(value);
}

std::string unescape(std::string_view v) {
    std::string out;
    std::u16string units;
    const auto char_len = [&](std::size_t at) {
        const auto len = text::decode_utf8_at(v, at).second;
        // At least 1, so that the loops move on over bytes that do not decode.
        return len == 0 ? std::size_t{1} : len;
    };
    for (std::size_t i = 0; i < v.size();) {
        if (v[i] != '\\') {
            flush_utf16(units, out);
            const auto len = char_len(i);
            out.append(v.substr(i, len));
            i += len;
            continue;
        }
        if (++i >= v.size()) break;  // a lone "\" at the end
        const char e = v[i];
        if (e == 'u') {
            std::size_t end = ++i;
            for (int n = 0; n < 4 && end < v.size(); ++n) end += char_len(end);
            if (const auto unit = hex_unit(v.substr(i, end - i))) units.push_back(*unit);
            i = end;
            continue;
        }
        flush_utf16(units, out);
        switch (e) {
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            default:
                // An escape without a meaning of its own stands for its character, so "C\:\\Games"
                // becomes "C:\Games".
                out.append(v.substr(i, char_len(i)));
        }
        i += char_len(i);
    }
    flush_utf16(units, out);
    return out;
}

// "true" must match in case, the other words need not. Unrecognised text gives None; Unknown is
// what separation_for returns when no settings file governs the root.
Separation separation_of(std::string_view value) {
    const std::string_view v = unicode::trim(value);
    if (v == "true") return Separation::Family;
    if (text::iequals(v, "none")) return Separation::None;
    if (text::iequals(v, "family")) return Separation::Family;
    if (text::iequals(v, "version")) return Separation::Version;
    return Separation::None;
}

// "a/b/" stands for b, as "a/b" does.
fs::path without_trailing_separator(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    // A root such as "/" has no relative part, which ends the loop there.
    return p;
}

std::optional<fs::path> parent_of(const fs::path& p) {
    const fs::path clean = without_trailing_separator(p);
    // "/a/b/" gives "/a"; a single relative name and the file system root have no parent here.
    fs::path parent = clean.parent_path();
    if (parent.empty() || parent == clean) return std::nullopt;
    return parent;
}

// The game folder a settings file configures when it names none.
std::optional<fs::path> kind_default_game_dir(const SettingsLocation& at) {
    switch (at.kind) {
        case SettingsKind::Package:
            if (auto dir = parent_of(at.path)) return *dir / "game";
            return std::nullopt;
        case SettingsKind::PackageLauncher:
            if (auto dir = parent_of(at.path))
                if (auto package = parent_of(*dir)) return *package / "game";
            return std::nullopt;
        case SettingsKind::Legacy:
            return std::nullopt;
    }
    return std::nullopt;
}

std::uint32_t saturating_add(std::uint32_t a, std::size_t b) {
    const std::size_t room = std::numeric_limits<std::uint32_t>::max() - a;
    // With a at 4294967290 the room is 5: adding 4 gives 4294967294, adding 5 or more gives the
    // maximum instead of wrapping round.
    return b >= room ? std::numeric_limits<std::uint32_t>::max() : a + static_cast<std::uint32_t>(b);
}

}  // namespace

void flush_utf16(std::u16string& units, std::string& out) {
    text::append_utf16(out, units);
    units.clear();
}

// The line splits at its first "=", so " a = b=c" gives "a" and "b=c". A repeated key keeps its
// last value. Escapes are resolved in the value alone, its trailing white space stays, and a "\"
// at the line's end does not join the next line.
std::map<std::string, std::string> parse_properties(std::string_view text) {
    std::map<std::string, std::string> out;
    for_each_line(text, [&](std::string_view line) {
        line = trim_start(line);
        if (line.empty() || line[0] == '#' || line[0] == '!') return;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return;
        out.insert_or_assign(std::string(unicode::trim(line.substr(0, eq))), unescape(trim_start(line.substr(eq + 1))));
    });
    return out;
}

// None means the file cannot be read or is not UTF-8. A readable file without either key still
// gives settings, and normalize_root lets such a file decide.
std::optional<Settings> SettingsLocation::read() const {
    const auto bytes = paths::try_read_file(path, common::kMaxFileBytes);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    const auto props = parse_properties(*bytes);
    Settings s;
    if (const auto it = props.find("minecraft.gamedir"); it != props.end())
        // A relative folder would depend on where the launcher was started.
        if (!text::is_blank(it->second) && fs::path(it->second).is_absolute()) s.game_dir = it->second;
    if (const auto it = props.find("minecraft.gamedir.separate"); it != props.end())
        s.separation = separation_of(it->second);
    return s;
}

// An explicit game folder decides alone. Without one, a Legacy file is matched by the folder's
// name and the other kinds by their default folder.
bool SettingsLocation::governs(const std::optional<std::string>& game_dir, const fs::path& folder) const {
    if (game_dir) return common::same_path(fs::path(*game_dir), folder);
    if (kind == SettingsKind::Legacy) {
        const std::string name = without_trailing_separator(folder).filename().native();
        return name == "minecraft" || name == ".minecraft";
    }
    const auto dir = kind_default_game_dir(*this);
    return dir && common::same_path(*dir, folder);
}

fs::path package_dir(const fs::path& base) {
    return base / ".tlauncher" / "legacy" / "Minecraft";
}

// The order is the precedence, as callers stop at the first file that suits them. A file named in
// "tl.args" therefore comes before the fixed places.
std::vector<SettingsLocation> package_settings(const fs::path& package) {
    std::vector<SettingsLocation> out;
    if (const auto args = paths::try_read_file(package / "tl.args", common::kMaxFileBytes); args && text::is_valid_utf8(*args)) {
        // The flag and its value stand on separate lines: after "--settings" the next line that is
        // not blank is the path, and later ones are ignored.
        bool after_flag = false, chosen = false;
        for_each_line(*args, [&](std::string_view line) {
            if (chosen) return;
            const std::string_view t = unicode::trim(line);
            if (!after_flag) {
                after_flag = t == "--settings";
            } else if (!t.empty()) {
                // An absolute path replaces the package folder when joined; a relative one is
                // taken below it.
                out.push_back({SettingsKind::Package, package / fs::path(t)});
                chosen = true;
            }
        });
    }
    out.push_back({SettingsKind::PackageLauncher, package / "launcher" / "tlauncher.cfg"});
    out.push_back({SettingsKind::PackageLauncher, package / "launcher" / "tlauncher.properties"});
    out.push_back({SettingsKind::Package, package / "tl.properties"});
    return out;
}

std::vector<SettingsLocation> settings_locations(const fs::path& base) {
    auto out = package_settings(package_dir(base));
    out.push_back({SettingsKind::Legacy, base / ".tlauncher" / "legacy.properties"});
    out.push_back({SettingsKind::Legacy, base / "tlauncher" / "legacy.properties"});
    return out;
}

// The files of the package around the root are tried before those of the bases, and the first that
// reads and governs the root decides. Unknown makes parse_version judge by the folders it finds.
Separation separation_for(const fs::path& root, const std::vector<fs::path>& bases) {
    std::vector<SettingsLocation> candidates;
    if (const auto parent = parent_of(root)) candidates = package_settings(*parent);
    for (const auto& b : bases) {
        auto more = settings_locations(b);
        candidates.insert(candidates.end(), more.begin(), more.end());
    }
    for (const auto& c : candidates)
        if (const auto s = c.read(); s && c.governs(s->game_dir, root)) return s->separation;
    return Separation::Unknown;
}

// The cache may be null, as when parse handles a single version. Failures are returned as reasons
// for this version, so parse_all can carry on with the others.
ParseResult parse_version(const fs::path& root, const fs::path& version_dir, Separation separation,
                          VersionFileCache* cache) {
    using namespace common::unreadable;
    const fs::path dir = without_trailing_separator(version_dir);
    const std::string id = dir.filename().native();
    if (!text::is_valid_utf8(id)) return std::unexpected(reason(kFolderName));
    // The id is joined into paths below "versions" and "home", so it must be one plain folder
    // name.
    if (!is_plain_component(id) || !dir.has_parent_path())
        return std::unexpected(reason(kFile, text::display(dir)));
    const auto chain = load_version_chain(dir.parent_path(), id, cache);
    if (!chain) {
        // Read once more, only to tell why.
        const auto own = common::read_json_or_reason<VersionFile>(manifest_path(dir.parent_path(), id));
        // If the version's own manifest reads, it was the chain that failed, and that is reported
        // as damage under this version's file.
        return std::unexpected(own ? reason(kDamaged, id + ".json") : own.error());
    }

    // The game version comes from the id at the base of the chain. The version's own id only fills
    // in a loader or OptiFine that the libraries do not show.
    const auto fallback = loader_id::parse_version_id(id);
    const auto base = loader_id::parse_version_id(chain->base_id());
    if (base.game != loader_id::VersionIdInfo::Game::Version)
        return std::unexpected(reason(kNoVersion, id + ".json"));
    const std::string& game_version = base.game_version;

    const auto libraries = relevant_deduplicated(*chain);
    std::optional<ExternalModloader> modloader;
    if (const auto found = loader_from_libraries(libraries, game_version))
        modloader = ExternalModloader{std::string(model::display_name(found->type)), found->version};
    else if (fallback.loader)
        modloader = ExternalModloader{std::string(model::display_name(fallback.loader->type)),
                                      fallback.loader->version.value_or("")};
    auto optifine = optifine_from_libraries(libraries);
    if (!optifine) optifine = fallback.optifine;

    // A family that is not one folder name cannot be a folder below "home".
    const std::string family = chain_family(*chain);
    const bool family_usable = is_plain_component(family);
    const fs::path home = root / "home";
    // The root stays the game folder unless a case below replaces it, so an unusable family name
    // ends up there too.
    fs::path game_dir = root;
    switch (separation) {
        case Separation::None:
            break;
        case Separation::Family:
            if (family_usable) game_dir = home / fs::path(family);
            break;
        case Separation::Version:
            // Not checked for existence: a version never started may have no folder yet, and its
            // counts are then 0.
            game_dir = home / fs::path(id);
            break;
        case Separation::Unknown:
            // Without a known setting the existing folders decide: the version's own first, then
            // the family's, else the root.
            if (is_dir(home / fs::path(id)))
                game_dir = home / fs::path(id);
            else if (family_usable && is_dir(home / fs::path(family)))
                game_dir = home / fs::path(family);
            break;
    }

    std::vector<fs::path> extra;
    if (wants_library_mods(*chain)) extra = library_mod_files(libraries, root / "libraries");

    ExternalInstance out;
    out.id = id;
    out.name = id;
    out.minecraft_version = game_version;
    out.modloader = std::move(modloader);
    // An empty version means OptiFine is present but its version is not known, so the note is then
    // the bare name.
    if (optifine) out.notes = optifine->empty() ? std::string("OptiFine") : "OptiFine " + *optifine;
    out.fill_content_counts(game_dir);
    // Library mods count by file name, once each and only if "mods" lacks that file. With 3 mods
    // there, and a.jar twice and an already present b.jar among the libraries, the count is 4.
    std::set<std::string> names;
    for (const auto& f : extra)
        if (!is_file(game_dir / "mods" / f.filename())) names.insert(f.filename().native());
    // Must come after fill_content_counts, which sets mod_count anew.
    out.mod_count = saturating_add(out.mod_count, names.size());
    // There is room for one warning, and the shared folder takes precedence over the transformers.
    if (game_dir == root)
        out.warning = "shared_game_dir";
    else
        for (const Library* lib : libraries)
            if (lib->type == "forge_transformer") {
                out.warning = "unsupported_transformers";
                break;
            }
    return ParsedInstance{std::move(out), std::move(extra), std::move(game_dir)};
}

// Folders named in settings files come before the usual places. Nothing is checked for existence
// or repeats here.
std::vector<fs::path> LegacyLauncherLayout::default_roots(const std::vector<fs::path>& data_dirs) const {
    std::vector<fs::path> out;
    for (const auto& b : data_dirs)
        for (const auto& at : settings_locations(b))
            if (const auto s = at.read(); s && s->game_dir) out.emplace_back(*s->game_dir);
    for (const auto& b : data_dirs) {
        out.push_back(package_dir(b) / "game");
        out.push_back(b / ".minecraft");
        out.push_back(b / "minecraft");
    }
    return out;
}

fs::path LegacyLauncherLayout::instances_dir(const fs::path& root) const {
    return root / "versions";
}

bool LegacyLauncherLayout::is_instance_dir(const fs::path& folder) const {
    const fs::path dir = without_trailing_separator(folder);
    const std::string name = dir.filename().native();
    // The manifest bears the folder's name: "1.20.1" must hold "1.20.1.json".
    return !name.empty() && text::is_valid_utf8(name) && is_file(dir / fs::path(name + ".json"));
}

bool LegacyLauncherLayout::is_root(const fs::path& folder) const {
    return is_dir(folder / "versions") && is_file(folder / "tlauncher_profiles.json");
}

// Accepts a package folder or one holding "legacy.properties" and leads to the game folder
// configured there.
std::optional<fs::path> LegacyLauncherLayout::normalize_root(const fs::path& picked) const {
    auto candidates = package_settings(picked);
    candidates.push_back({SettingsKind::Legacy, picked / "legacy.properties"});
    for (const auto& c : candidates) {
        const auto s = c.read();
        if (!s) continue;
        fs::path found = s->game_dir ? fs::path(*s->game_dir) : picked / "game";
        if (is_root(found)) return found;
        // The first readable settings file decides: if its folder is no root, the later candidates
        // are not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

ParseResult LegacyLauncherLayout::parse(const fs::path& root, const fs::path& folder) const {
    return parse_version(root, folder, separation_for(root, common::data_dirs()));
}

// Gives one result per folder, in the order given, failures included. The settings files are read
// once for all of them, whereas parse reads them on every call.
std::vector<ParseResult> LegacyLauncherLayout::parse_all(const fs::path& root,
                                                         const std::vector<fs::path>& folders) const {
    const Separation separation = separation_for(root, common::data_dirs());
    std::vector<ParseResult> out;
    out.reserve(folders.size());
    // Lives for this call only, so a later listing sees manifests changed in between.
    VersionFileCache cache;
    for (const auto& f : folders) out.push_back(parse_version(root, f, separation, &cache));
    return out;
}

}  // namespace wrenfold::installation::import::legacy_launcher
