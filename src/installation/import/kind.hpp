#pragma once

// The launchers whose instances can be imported, by their text names.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/json/codec.hpp"

namespace wrenfold::installation::import::kind {

struct LauncherKind {
    // In registry order: detection and listing follow it.
    enum Value : std::uint8_t {
        Prism,
        MultiMc,
        PolyMc,
        CurseForge,
        Modrinth,
        Mojang,
        TLauncher,
        LegacyLauncher,
        AtLauncher,
        GdLauncher,
    };
    Value value = Prism;

    // The kind whose name is exactly `name`; throws wrenfold::Error
    // "Unknown launcher: {}" otherwise.
    static LauncherKind parse(std::string_view name);
    // "prism", "multimc", ... "gdlauncher".
    std::string_view name() const;

    static constexpr std::array<std::string_view, 10> kNames{"prism",     "multimc",   "polymc",
                                                             "curseforge", "modrinth",  "mojang",
                                                             "tlauncher", "legacylauncher", "atlauncher",
                                                             "gdlauncher"};
    bool operator==(const LauncherKind&) const = default;
};

}  // namespace wrenfold::installation::import::kind

namespace wrenfold::json {

// A kind is written as its name and read with LauncherKind::parse.
template <>
struct Codec<installation::import::kind::LauncherKind> {
    static installation::import::kind::LauncherKind read(const Value& v) {
        if (!v.is_string()) invalid_type(v, "a string");
        return installation::import::kind::LauncherKind::parse(v.as_string());
    }
    static void write(Writer& w, const installation::import::kind::LauncherKind& k) { w.valid_string(k.name()); }
};

}  // namespace wrenfold::json
