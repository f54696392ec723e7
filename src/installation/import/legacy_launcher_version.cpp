/*
 * Turns a version's JSON file and its ancestors into the facts an import needs: loader, OptiFine
 * version, game folder family and bundled mod files. load_version_chain comes first and yields the
 * chain, child before parents. relevant_deduplicated then reduces it to a list of library pointers
 * that the loader, OptiFine and mod file lookups take. chain_family and wants_library_mods work on
 * the chain itself, the former from the oldest ancestor down, the latter from the child up. Input
 * that cannot be parsed mostly ends in an empty optional or a skipped entry.
 */
#include "installation/import/legacy_launcher_version.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

#include "installation/import/common.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"

namespace wrenfold::installation::import::legacy_launcher {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

using text::ascii_lower;

using text::split;

// An OS name that stands for this platform.
bool names_this_os(std::string_view name) {
    const std::string n = ascii_lower(unicode::trim(name));
    return n == "linux" || n == "unix";
}

// A path element of a library file: no separator, no drive colon, no climbing.
bool is_safe_library_element(std::string_view s) {
    return is_plain_component(s) && s.find(':') == std::string_view::npos;
}

std::optional<std::string> family_of_optional(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    return family_of_id(*id);
}

}  // namespace

bool is_plain_component(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    // The length 3 is given because the literal contains a NUL; built from the pointer alone, the
    // view would end before it and NUL would pass.
    return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string Coordinate::dedupe_key() const {
    // The version is left out, so two versions of one artifact share a key and only one survives
    // deduplication. An empty classifier still adds "::" and so differs from having none.
    std::string key = group + ":" + artifact;
    if (classifier) key += "::" + *classifier;
    return key;
}

std::optional<Coordinate> Library::coordinate() const {
    std::string_view rest(name);
    // Drops the extension; without an "@", find gives npos and substr keeps the whole name.
    rest = rest.substr(0, rest.find('@'));
    std::vector<std::string_view> parts;
    // At most three colons split, so a fourth part keeps later ones: "a:b:c:d:e" gives the
    // classifier "d:e", which library_mod_files then refuses for its colon.
    for (int i = 0; i < 3; ++i) {
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) break;
        parts.push_back(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    parts.push_back(rest);
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) return std::nullopt;
    Coordinate c{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::nullopt};
    if (parts.size() == 4) c.classifier = std::string(parts[3]);
    return c;
}

bool Library::applies_to_current_environment() const {
    // No rule list means allowed, while an empty list falls through the loop to the final false.
    if (!rules) return true;
    // The last matching rule decides, hence the backward walk. With "allow" for all and then
    // "disallow" for "osx", the second does not match here and the first allows; with "linux" in
    // its place the library is refused.
    for (auto it = rules->rbegin(); it != rules->rend(); ++it) {
        const bool matches = !it->os || !it->os->name || names_this_os(*it->os->name);
        if (!matches) continue;
        // A missing action counts as "allow"; an unknown one decides nothing and leaves it to the
        // earlier rules.
        if (!it->action || *it->action == "allow") return true;
        if (*it->action == "disallow") return false;
    }
    return false;
}

bool Library::is_mod() const {
    // A present type overrides the flag: with type "library", "mod": true has no effect.
    if (type) return *type == "mod";
    return mod.value_or(false);
}

const std::string& VersionChain::base_id() const {
    return missing_parent ? *missing_parent : versions.back().first;
}

fs::path manifest_path(const fs::path& versions_dir, std::string_view id) {
    return versions_dir / fs::path(id) / fs::path(std::string(id) + ".json");
}

const std::optional<VersionFile>& VersionFileCache::read(const fs::path& manifest) {
    auto it = files_.find(manifest);
    // A failed read is stored as an empty optional, so it is not tried again. Map references
    // survive later insertions, so a returned one stays valid as long as the cache does.
    if (it == files_.end()) it = files_.emplace(manifest, common::read_json<VersionFile>(manifest)).first;
    return it->second;
}

std::optional<VersionChain> load_version_chain(const fs::path& versions_dir, const std::string& id,
                                               VersionFileCache* cache) {
    // Returns by value so that the chain can move the file into itself while the cached entry
    // stays intact for other versions.
    const auto read = [&](std::string_view version) -> std::optional<VersionFile> {
        const fs::path manifest = manifest_path(versions_dir, version);
        if (cache) return cache->read(manifest);
        return common::read_json<VersionFile>(manifest);
    };
    auto own = read(id);
    if (!own) return std::nullopt;
    VersionChain chain;
    chain.versions.emplace_back(id, std::move(*own));
    while (chain.versions.size() < VersionChain::kMaxLength) {
        const auto& parent = chain.versions.back().second.inherits_from;
        if (!parent || text::is_blank(*parent)) break;
        const std::string parent_id = *parent;
        // Stops a cycle: "a" inheriting "b" inheriting "a" yields the chain a, b with no missing
        // parent, so base_id() is "b".
        if (std::any_of(chain.versions.begin(), chain.versions.end(),
                        [&](const auto& v) { return v.first == parent_id; }))
            break;
        // An id that is not one folder name would read outside "versions".
        std::optional<VersionFile> file;
        if (is_plain_component(parent_id)) file = read(parent_id);
        if (!file) {
            chain.missing_parent = parent_id;
            break;
        }
        chain.versions.emplace_back(parent_id, std::move(*file));
    }
    return chain;
}

// The pointers refer into the chain, which must outlive the list and stay unmodified. The child's
// libraries come first, so the first insert of a key keeps the child's entry.
std::vector<const Library*> relevant_deduplicated(const VersionChain& chain) {
    std::vector<const Library*> out;
    std::set<std::string> seen;
    for (const auto& [id, file] : chain.versions)
        for (const auto& lib : file.libraries) {
            if (!lib.applies_to_current_environment() || lib.natives) continue;
            const auto c = lib.coordinate();
            if (!c) continue;
            if (seen.insert(c->dedupe_key()).second) out.push_back(&lib);
        }
    return out;
}

std::optional<LibraryLoader> loader_from_libraries(const std::vector<const Library*>& libraries,
                                                   std::string_view game_version) {
    struct Row {
        std::string_view group, artifact;
        LoaderType type;
    };
    static constexpr Row kRows[] = {
        {"org.quiltmc", "quilt-loader", LoaderType::Quilt},
        {"net.fabricmc", "fabric-loader", LoaderType::Fabric},
        {"net.neoforged", "neoforge", LoaderType::NeoForge},
        {"net.minecraftforge", "forge", LoaderType::Forge},
        {"net.minecraftforge", "fmlloader", LoaderType::Forge},
    };
    // The order of the libraries decides, not that of the table; the rows only map names to loader
    // types.
    for (const Library* lib : libraries) {
        const auto c = lib->coordinate();
        if (!c) continue;
        for (const auto& row : kRows) {
            if (c->group != row.group || c->artifact != row.artifact) continue;
            std::string_view v(c->version);
            const std::string prefix = std::string(game_version) + "-";
            // Both ends are tried in turn: for game 1.7.10, "1.7.10-10.13.4.1614-1.7.10" becomes
            // "10.13.4.1614".
            if (v.starts_with(prefix)) v.remove_prefix(prefix.size());
            const std::string suffix = "-" + std::string(game_version);
            if (v.ends_with(suffix)) v.remove_suffix(suffix.size());
            return LibraryLoader{row.type, std::string(v)};
        }
    }
    return std::nullopt;
}

std::optional<std::string> optifine_from_libraries(const std::vector<const Library*>& libraries) {
    for (const Library* lib : libraries) {
        const auto c = lib->coordinate();
        if (!c || !text::iequals(c->group, "optifine") || !text::iequals(c->artifact, "optifine")) continue;
        const auto underscore = c->version.find('_');
        // "1.20.1_HD_U_I6" gives "HD_U_I6". Without an underscore the result is an empty string,
        // which still says OptiFine is present, unlike nullopt.
        return underscore == std::string::npos ? std::string() : c->version.substr(underscore + 1);
    }
    return std::nullopt;
}

std::optional<std::string> family_of_id(std::string_view id) {
    std::size_t i = 0;
    while (i < id.size() && id[i] >= 'a' && id[i] <= 'z') ++i;
    // Advances the shared position i past a run of digits and tells whether there was at least
    // one.
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < id.size() && is_digit(id[i])) ++i;
        return i > start;
    };
    // "1.21-pre1" passes here and is cut to "1.21", while "23w13a" fails because "w" follows its
    // digits.
    if (!digits() || i >= id.size() || id[i] != '.') return std::nullopt;
    ++i;
    if (!digits()) return std::nullopt;
    const std::string family(id.substr(0, i));
    // The launcher keeps no family folder of that name.
    if (family == "26.1") return std::nullopt;
    return family;
}

std::string prefixed_family(std::string_view id, const std::optional<std::string>& family) {
    const std::string f = family.value_or("unknown");
    // A family already marked, perhaps by an ancestor, is kept, so walking down a chain does not
    // stack prefixes.
    if (f.starts_with("Forge-") || f.starts_with("Fabric-")) return f;
    const std::string lower = ascii_lower(id);
    // "forge" is tested first and anywhere in the id, so a name with "NeoForge" is also marked
    // "Forge-".
    if (lower.find("forge") != std::string::npos) return "Forge-" + f;
    if (lower.find("fabric") != std::string::npos) return "Fabric-" + f;
    return f;
}

std::string chain_family(const VersionChain& chain) {
    const auto& [root_id, root] = chain.versions.back();
    std::string family;
    // An explicit family is taken as it stands, without a loader prefix.
    if (root.family) {
        family = *root.family;
    } else {
        std::optional<std::string> found;
        if (root.type) {
            const std::string type = ascii_lower(*root.type);
            if (type == "release" || type == "modified" || type == "old-beta" || type == "launcher" ||
                type == "pending") {
                // The id is tried first, then the jar, then the parent id, which can still be set
                // here when that parent could not be read.
                found = family_of_id(root_id);
                if (!found) found = family_of_optional(root.jar);
                if (!found) found = family_of_optional(root.inherits_from);
            } else {
                // Other types serve as the family themselves, in their original case: "snapshot"
                // gives "snapshot". Without a type the family becomes "unknown".
                found = *root.type;
            }
        }
        family = prefixed_family(root_id, found);
    }
    // Goes from the root's child down to the version itself. A release "1.20.1" gives "1.20", and
    // a child "fabric-loader-0.15.0-1.20.1" without its own family turns that into "Fabric-1.20".
    for (auto it = chain.versions.rbegin() + 1; it != chain.versions.rend(); ++it)
        family = it->second.family ? *it->second.family : prefixed_family(it->first, family);
    return family;
}

std::optional<SemVer> SemVer::parse(std::string_view text) {
    const auto cut = text.find_first_of("-+");
    const std::string_view core = text.substr(0, cut);
    const std::string_view suffix = cut == std::string_view::npos ? std::string_view() : text.substr(cut);
    const auto parts = split(core, '.');
    // Exactly three numbers are required, so "1.20" is refused; wants_library_mods pads such an id
    // first.
    if (parts.size() != 3) return std::nullopt;
    std::uint32_t numbers[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto p = parts[i];
        if (p.empty() || !std::all_of(p.begin(), p.end(), is_digit) || (p.size() > 1 && p[0] == '0'))
            return std::nullopt;
        // The characters are known to be digits, so a failure here means a number too large for 32
        // bits.
        const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), numbers[i]);
        if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    }
    if (!suffix.empty())
        for (const auto piece : split(suffix.substr(1), '.'))
            if (piece.empty() ||
                !std::all_of(piece.begin(), piece.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; }))
                return std::nullopt;
    // Only "-" marks a pre-release; a suffix that begins with "+" is checked but otherwise
    // ignored.
    return SemVer{numbers[0], numbers[1], numbers[2], suffix.starts_with('-')};
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    // The flag is negated because false sorts before true, which puts 1.7.10-pre4 below 1.7.10.
    return std::tuple(major, minor, patch, !pre_release) <=> std::tuple(o.major, o.minor, o.patch, !o.pre_release);
}

bool wants_library_mods(const VersionChain& chain) {
    std::optional<bool> absolute_prefix;
    const std::string* modpack = nullptr;
    const std::string* jar = nullptr;
    // Each setting comes from the nearest version that has it, independently of the others. Within
    // one file, jar goes before inherits_from.
    for (const auto& [id, file] : chain.versions) {
        if (!absolute_prefix && file.mod_list_absolute_prefix) absolute_prefix = file.mod_list_absolute_prefix;
        if (!modpack && file.modpack) modpack = &*file.modpack;
        if (!jar && (file.jar || file.inherits_from)) jar = file.jar ? &*file.jar : &*file.inherits_from;
    }
    // Only an explicit true settles it; false or absent goes on to the modpack, and an unlisted
    // modpack goes on to the jar's version.
    if (absolute_prefix == true) return true;
    if (modpack) {
        if (*modpack == "none") return false;
        if (*modpack == "legacy" || *modpack == "aquatic" || *modpack == "1.12.2_bug") return true;
    }
    if (!jar) return false;
    std::string id = *jar;
    // Pads two-part ids for SemVer: "1.8" becomes "1.8.0", while "1.7.10" stays because of its
    // second dot.
    if (id.size() >= 3 && is_digit(id[0]) && id[1] == '.' && std::all_of(id.begin() + 2, id.end(), is_digit))
        id += ".0";
    const auto version = SemVer::parse(id);
    // An id that does not parse, such as "23w13a", counts as not wanting them.
    return version && *version >= SemVer{1, 7, 10, false};
}

std::vector<fs::path> library_mod_files(const std::vector<const Library*>& libraries, const fs::path& libraries_dir) {
    std::vector<fs::path> out;
    for (const Library* lib : libraries) {
        if (!lib->is_mod()) continue;
        const auto c = lib->coordinate();
        if (!c) continue;
        std::vector<std::string> elements;
        for (const auto part : split(c->group, '.')) elements.emplace_back(part);
        elements.push_back(c->artifact);
        elements.push_back(c->version);
        // Builds the Maven repository layout: "com.example:mod:1.0" becomes
        // com/example/mod/1.0/mod-1.0.jar. The ending is ".jar" whatever "@ext" said, as
        // coordinate() drops it.
        elements.push_back(c->artifact + "-" + c->version + (c->classifier ? "-" + *c->classifier : "") + ".jar");
        // Checked before joining, since appending an absolute path would replace libraries_dir and
        // ".." would climb out of it.
        if (!std::all_of(elements.begin(), elements.end(), [](const std::string& e) { return is_safe_library_element(e); }))
            continue;
        fs::path file = libraries_dir;
        for (const auto& e : elements) file /= fs::path(e);
        std::error_code ec;
        // With the error code, a failed lookup counts as no file instead of throwing.
        if (fs::is_regular_file(file, ec)) out.push_back(std::move(file));
    }
    return out;
}

}  // namespace wrenfold::installation::import::legacy_launcher
