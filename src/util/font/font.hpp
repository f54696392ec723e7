#pragma once

// The installed font families offered for the game console, with their kind
// and the metrics of each family's first font.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/codec.hpp"

namespace wrenfold::util::font {

enum class InstalledFontFamilyKind { Regular, Monospace };
constexpr auto json_enum(InstalledFontFamilyKind*) {
    return json::strict_enum<InstalledFontFamilyKind>(
        {{InstalledFontFamilyKind::Regular, "regular"}, {InstalledFontFamilyKind::Monospace, "monospace"}});
}

// A 32-bit float, written in its shortest form ("1901.0", "0.1").
struct F32Codec {
    static float read(const json::Value& v);
    static void write(json::Writer& w, float f);
};

// Font metrics in design units.
struct Metrics {
    std::uint32_t units_per_em = 0;
    float ascent = 0;
    float descent = 0;
    float cap_height = 0;
    float x_height = 0;
    float line_gap = 0;
    static constexpr std::string_view json_name = "Metrics";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Metrics::units_per_em>("units_per_em"),
                          json::field<&Metrics::ascent>("ascent").with<F32Codec>(),
                          json::field<&Metrics::descent>("descent").with<F32Codec>(),
                          json::field<&Metrics::cap_height>("cap_height").with<F32Codec>(),
                          json::field<&Metrics::x_height>("x_height").with<F32Codec>(),
                          json::field<&Metrics::line_gap>("line_gap").with<F32Codec>()};
    }
    bool operator==(const Metrics&) const = default;
};

struct InstalledFontFamily {
    std::string name;  // as fontconfig reports it
    InstalledFontFamilyKind kind = InstalledFontFamilyKind::Regular;
    Metrics metrics;
    static constexpr std::string_view json_name = "InstalledFontFamily";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&InstalledFontFamily::name>("name"),
                          json::field<&InstalledFontFamily::kind>("kind"),
                          json::field<&InstalledFontFamily::metrics>("metrics")};
    }
};

// Symbol, emoji and fallback families that are never offered (exact,
// case-sensitive names).
bool is_excluded_family(std::string_view name);

// The listed family names as offered: adjacent duplicates dropped, excluded
// families removed, sorted byte-wise (stable).
std::vector<std::string> offered_family_names(std::vector<std::string> listed);

// Monospace when the face is flagged fixed-width, or when "i" and "m" both
// have readable advances and they are equal; regular otherwise.
InstalledFontFamilyKind decide_kind(bool fixed_width_flag, std::optional<long> advance_i,
                                    std::optional<long> advance_m);

struct LoadedFont {
    InstalledFontFamilyKind kind;
    Metrics metrics;
};
// Loads one face of a font file; nothing when it cannot be loaded.
std::optional<LoadedFont> load_font(const std::filesystem::path& file, int index);

// False when the build lacks fontconfig and FreeType; the scan then answers
// an empty list.
bool font_scan_available();

// Answer of `get_installed_font_families`: gathered afresh on each call from
// the fontconfig configuration (FONTCONFIG_FILE applies). Never fails: a failed
// listing gives an empty list and a family that cannot be loaded is left out.
std::vector<InstalledFontFamily> get_installed_font_families();

}  // namespace wrenfold::util::font
