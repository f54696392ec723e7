/*
 * Reads a mod loader, a game version and an OptiFine edition out of the names that launchers use,
 * by text matching alone. Two small lookups map a key or a uid to a loader type. The larger parser
 * tries a series of id forms in a fixed order and returns at the first that fits, so a new form
 * has to be placed with regard to those after it. An id that fits no form is taken as a plain game
 * version.
 */
#include "installation/import/loader_id.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/unicode/unicode.hpp"

namespace wrenfold::installation::import::loader_id {

namespace {

using Info = VersionIdInfo;

using text::ascii_lower;

// Compares the range directly, so the result does not depend on the locale and a negative char is
// simply not a digit.
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_alnum(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Turns empty text into an unset version, so "1.20.1-forge-" yields Forge without a version rather
// than with an empty one.
std::optional<std::string> nonempty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

Info version_only(std::string_view game) {
    Info info;
    info.game = Info::Game::Version;
    info.game_version = std::string(game);
    return info;
}

// An unsigned 32-bit decimal, optionally with a leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    // std::from_chars accepts no "+", so it is removed here. Only one is: "++5" fails the digit
    // test below.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!is_ascii_digit(c)) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A value above 4294967295 makes from_chars report an error, so it is refused and not wrapped.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The game version of a NeoForge version: "21.1.77" is 1.21.1, "21.0.167" 1.21.
std::optional<std::string> neoforge_game(std::string_view version) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = version.find('.', start);
        // Empty pieces are kept, so "21..5" has three parts and is then refused because its minor
        // number is empty.
        parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The third part must be there but is not read as a number, so "21.1.77-beta" still gives
    // 1.21.1.
    if (parts.size() < 3) return std::nullopt;
    const auto major = parse_u32(parts[0]);
    const auto minor = parse_u32(parts[1]);
    if (!major || !minor) return std::nullopt;
    if (*minor == 0) return fmt::format("1.{}", *major);
    return fmt::format("1.{}.{}", *major, *minor);
}

}  // namespace

std::optional<LoaderType> loader_from_key(std::string_view key) {
    const std::string k = unicode::to_lower(key);
    if (k == "forge") return LoaderType::Forge;
    if (k == "neoforge") return LoaderType::NeoForge;
    if (k == "fabric" || k == "fabric-loader") return LoaderType::Fabric;
    if (k == "quilt" || k == "quilt-loader") return LoaderType::Quilt;
    return std::nullopt;
}

std::optional<LoaderType> loader_from_uid(std::string_view uid) {
    if (uid == "net.minecraftforge") return LoaderType::Forge;
    if (uid == "net.neoforged") return LoaderType::NeoForge;
    if (uid == "net.fabricmc.fabric-loader") return LoaderType::Fabric;
    if (uid == "org.quiltmc.quilt-loader") return LoaderType::Quilt;
    return std::nullopt;
}

VersionIdInfo parse_version_id(std::string_view raw) {
    const std::string_view id = unicode::trim(raw);
    Info info;
    if (id.empty()) return info;
    if (id == "latest-release") {
        info.game = Info::Game::LatestRelease;
        return info;
    }
    if (id == "latest-snapshot") {
        info.game = Info::Game::LatestSnapshot;
        return info;
    }
    // Matching runs on an ASCII-lowered copy of the same length, so every
    // position applies to the id itself and taken texts keep their case.
    const std::string lower = ascii_lower(id);

    // The official Fabric and Quilt ids: "<prefix><loader version>-<game>".
    for (const auto& [prefix, type] :
         {std::pair{std::string_view("fabric-loader-"), LoaderType::Fabric},
          std::pair{std::string_view("quilt-loader-"), LoaderType::Quilt}}) {
        if (!lower.starts_with(prefix)) continue;
        const std::string_view rest = id.substr(prefix.size());
        // The last dash separates the two versions: "fabric-loader-0.15.7-1.20.1" gives loader
        // 0.15.7 and game 1.20.1.
        const auto dash = rest.rfind('-');
        if (dash == std::string_view::npos) {
            // Without a dash there is only a loader version, so the game stays Game::None and
            // callers must not read game_version.
            info.loader = model::Modloader{type, nonempty(rest)};
            return info;
        }
        info.game = Info::Game::Version;
        info.game_version = std::string(rest.substr(dash + 1));
        info.loader = model::Modloader{type, nonempty(rest.substr(0, dash))};
        return info;
    }

    // NeoForge's own ids: the game version follows from its numbering.
    constexpr std::string_view kNeo = "neoforge-";
    // The prefix alone, with nothing after it, is not this form and goes on to the tests below.
    if (lower.starts_with(kNeo) && lower.size() > kNeo.size()) {
        const std::string_view rest = id.substr(kNeo.size());
        info.loader = model::Modloader{LoaderType::NeoForge, std::string(rest)};
        // When the numbering gives no game version, the loader is still reported and the game
        // stays Game::None.
        if (auto game = neoforge_game(rest)) {
            info.game = Info::Game::Version;
            info.game_version = std::move(*game);
        }
        return info;
    }

    // "<Loader> <version>", as some launchers' version lists name them.
    if (const auto space = id.find(' '); space != std::string_view::npos) {
        const std::string_view word = id.substr(0, space);
        const std::string_view version = unicode::trim(id.substr(space + 1));
        // The text after the space has to look like a version: a digit first, then letters,
        // digits, dashes and dots. "Forge 1.20.1" passes, while "My pack" or a text with a second
        // space goes on to the marker search.
        bool plain = !version.empty() && is_ascii_digit(version.front());
        for (char c : version) plain = plain && (is_ascii_alnum(c) || c == '-' || c == '.');
        if (plain) {
            if (ascii_lower(word) == "optifine") {
                info = version_only(version);
                info.optifine = std::string();
                return info;
            }
            if (auto type = loader_from_key(word)) {
                info = version_only(version);
                // The number in this form is the game version, so the loader's own version stays
                // unset.
                info.loader = model::Modloader{*type, std::nullopt};
                return info;
            }
        }
    }

    // A marker inside the id: the game version before it, the loader or
    // OptiFine version after it. A marker at the very start does not count.
    struct Marker {
        std::string_view text;
        std::optional<LoaderType> loader;  // none: OptiFine
    };
    // The order of this table decides which marker wins, not the position in the id. The bare
    // "-forge" has to stay last: tried before "-forge-", it would also match "1.20.1-forge-47.2.0"
    // and leave "-47.2.0" as the loader version. In last place it serves ids such as
    // "1.20.1-forge47.2.0" and "1.20.1-forge".
    static constexpr std::array<Marker, 7> kMarkers{{{"-neoforge-", LoaderType::NeoForge},
                                                     {"-forge-", LoaderType::Forge},
                                                     {"-fabric-", LoaderType::Fabric},
                                                     {"-quilt-", LoaderType::Quilt},
                                                     {"-optifine-", std::nullopt},
                                                     {"-optifine_", std::nullopt},
                                                     {"-forge", LoaderType::Forge}}};
    for (const auto& m : kMarkers) {
        const auto at = lower.find(m.text);
        if (at == std::string::npos || at == 0) continue;
        info = version_only(id.substr(0, at));
        // Positions found in the lowered copy are used on the id itself, so "1.20.1-OptiFine_HD_U"
        // gives game 1.20.1 and the edition "HD_U" in its own case.
        const std::string_view rest = id.substr(at + m.text.size());
        if (m.loader)
            info.loader = model::Modloader{*m.loader, nonempty(rest)};
        else
            info.optifine = std::string(rest);
        return info;
    }
    return version_only(id);
}

}  // namespace wrenfold::installation::import::loader_id
