/*
 * Turns upstream Forge and NeoForge documents into list entries and holds the text helpers this
 * needs. On the Forge side, ForgeMavenMetadata::read produces ordered entries, which
 * build_forge_versions joins with the promotions, shortening names through forge_build_of.
 * NeoForge takes a separate path, a tag search over the raw XML. Trimming is shared by that search
 * and by the OptiFine check. The functions keep no state between calls.
 */
#include "api/version_list_repository/lists.hpp"

#include <cstdint>

namespace wrenfold::api::version_list_repository {

std::string_view type_name(Type t) {
    switch (t) {
        case Type::Release:
            return "Release";
        case Type::Snapshot:
            return "Snapshot";
        case Type::OldBeta:
            return "OldBeta";
        case Type::OldAlpha:
            return "OldAlpha";
        // Leaves the switch for the return below, which also covers a value outside the
        // enumerators.
        case Type::Unknown:
            break;
    }
    return "Unknown";
}

ForgeMavenMetadata ForgeMavenMetadata::read(const json::Value& doc) {
    if (!doc.is_object()) json::invalid_type(doc, "a map");
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    // Holds positions in `out` rather than pointers, because growing the vector moves its
    // elements.
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& [key, item] : doc.members()) {
        std::vector<std::string> names;
        try {
            names = json::read<std::vector<std::string>>(item);
        } catch (const json::Error& e) {
            e.rethrow_within(key);
        }
        // For keys A, B, A the result is A with the second list, then B.
        if (const auto it = index.find(key); it != index.end()) {
            out[it->second].second = std::move(names);
        } else {
            index.emplace(key, out.size());
            out.emplace_back(key, std::move(names));
        }
    }
    return {std::move(out)};
}

std::string forge_build_of(std::string_view name) {
    const auto first = name.find('-');
    if (first == std::string_view::npos) return std::string(name);
    const auto last = name.rfind('-');
    // With a single dash, everything after it is the build; a name that ends in that dash gives an
    // empty text.
    if (last == first) return std::string(name.substr(first + 1));
    // In "1.7.10-10.13.4.1614-1.7.10" the dashes are at 6 and 19, so 12 characters are taken from
    // position 7. With more than two dashes the inner ones stay: "a-b-c-d" gives "b-c".
    return std::string(name.substr(first + 1, last - first - 1));
}

std::vector<ForgeVersion> build_forge_versions(const ForgeMavenMetadata& metadata,
                                               const ForgeLatestVersionsInfo& promotions) {
    std::vector<ForgeVersion> out;
    out.reserve(metadata.entries.size());
    for (const auto& [game, names] : metadata.entries) {
        ForgeVersion v;
        v.minecraft_version = game;
        // Promotion keys are the game version plus a suffix, as in "1.20.1-recommended". Without
        // such a key, recommended stays absent.
        if (const auto it = promotions.promos.find(game + "-recommended"); it != promotions.promos.end())
            v.recommended = it->second;
        v.all_versions.reserve(names.size());
        for (const auto& name : names) {
            // An empty name offers no build.
            if (!name.empty()) v.all_versions.push_back(forge_build_of(name));
        }
        // Must follow the loop above, as the fallback reads all_versions. The fallback is the
        // first listed build in document order, with no version comparison; with neither source,
        // latest stays empty.
        if (const auto it = promotions.promos.find(game + "-latest"); it != promotions.promos.end())
            v.latest = it->second;
        else if (!v.all_versions.empty())
            v.latest = v.all_versions.front();
        out.push_back(std::move(v));
    }
    return out;
}

bool names_forge_build(const OptifineVersion& build) {
    // This test has to come first, since the next two dereference the optional.
    if (!build.forge) return false;
    if (trim_unicode_whitespace(*build.forge).empty()) return false;
    return build.forge->find("N/A") == std::string::npos;
}

std::vector<std::string> parse_neoforge_metadata(std::string_view xml) {
    static constexpr std::string_view open = "<version>";
    static constexpr std::string_view close = "</version>";
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        // The closing ">" is part of the search text, so the enclosing "<versions>" tag does not
        // match.
        const auto start = xml.find(open, pos);
        if (start == std::string_view::npos) break;
        const auto body = start + open.size();
        const auto end = xml.find(close, body);
        // An element that is never closed ends the scan; the versions collected so far are still
        // returned.
        if (end == std::string_view::npos) break;
        const auto text = trim_unicode_whitespace(xml.substr(body, end - body));
        if (!text.empty()) out.emplace_back(text);
        pos = end + close.size();
    }
    return out;
}

namespace {

// Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The run U+2000 to U+200A is all white space; U+200B, the zero width space, lies just
            // outside it and is kept.
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

// The result is a view into `s`, so it must not outlive the text behind it. Text made only of
// white space is used up by the first loop and gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto [c, len] = text::decode_utf8_at(s, begin);
        // A length of 0 has to stop the loop, because `begin` would no longer advance.
        if (len == 0 || !is_unicode_space(c)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the first byte of the last code point (at most 4 bytes).
        std::size_t start = end - 1;
        // Continuation bytes have the form 10xxxxxx, which the mask tests. For U+3000, stored as
        // E3 80 80, `start` moves from end - 1 to end - 3. It never passes `begin`.
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        const auto [c, len] = text::decode_utf8_at(s, start);
        // The decoded code point must reach exactly to `end`. For a space followed by a stray
        // 0x80, `start` lands on the space, whose length of 1 does not fill the 2 bytes, so
        // trimming stops and both bytes stay.
        if (len == 0 || start + len != end || !is_unicode_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace wrenfold::api::version_list_repository
