/*
 * Lists the installed font families with their kind and metrics, using fontconfig to find the
 * files and FreeType to measure them. A scan loads a fresh fontconfig configuration, filters and
 * sorts the family names, then opens the first font of each family; a family whose font cannot be
 * found or opened is left out. One FreeType library serves a whole scan, while load_font() starts
 * its own for a single file. Without the two libraries the same functions exist but return
 * nothing. The JSON codec for floats stands apart from the scan.
 */
#include "util/font/font.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <fmt/format.h>

// fontconfig and FreeType come with their pkg-config flags; a build without
// them still compiles and offers no families.
#if __has_include(<ft2build.h>) && __has_include(<fontconfig/fontconfig.h>)
#define WRENFOLD_HAVE_FONT_LIBS 1
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H
#else
// Defined as 0 and not left undefined, because font_scan_available() uses it in an expression.
#define WRENFOLD_HAVE_FONT_LIBS 0
#endif

namespace wrenfold::util::font {

namespace {

// Names are matched whole and by case, so "Noto Emoji" is dropped but a longer name starting with
// it is not. The size must follow the list: one too large would leave empty entries, which would
// match an empty family name.
constexpr std::array<std::string_view, 10> kExcluded{
    "Symbol",
    "Dingbats",
    "D050000L",
    "Noto Emoji",
    "OpenSymbol",
    "Noto Color Emoji",
    "Standard Symbols L",
    "Droid Sans Fallback",
    "Standard Symbols PS",
    "Z003",
};

#if WRENFOLD_HAVE_FONT_LIBS

// FT_Done_FreeType also destroys the faces still open in the library, so each FtFace has to be
// gone before its FtLibrary.
struct FtLibraryDeleter {
    void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};
using FtLibrary = std::unique_ptr<std::remove_pointer_t<FT_Library>, FtLibraryDeleter>;
struct FtFaceDeleter {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using FtFace = std::unique_ptr<std::remove_pointer_t<FT_Face>, FtFaceDeleter>;

std::optional<long> advance_of(FT_Face face, FT_ULong ch) {
    const FT_UInt glyph = FT_Get_Char_Index(face, ch);
    // Glyph 0 stands for a missing character. Measuring it would give 'i' and 'm' the same width
    // in a font that has neither, and decide_kind() would call that font monospace.
    if (glyph == 0) return std::nullopt;
    FT_Fixed advance = 0;
    if (FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &advance) != 0) return std::nullopt;
    return static_cast<long>(advance);
}

// The top of a glyph's outline above the baseline; 0 when it has none.
float glyph_top(FT_Face face, FT_ULong ch) {
    const FT_UInt glyph = FT_Get_Char_Index(face, ch);
    // Loading unscaled gives font units, the same scale as the ascent and the OS/2 heights, and
    // needs no size set on the face.
    if (glyph == 0 || FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) != 0) return 0;
    return static_cast<float>(face->glyph->metrics.horiBearingY);
}

// The library is borrowed and must stay open during the call. The face is closed on return, so
// values are copied out of it.
std::optional<LoadedFont> load_face(FT_Library lib, const std::filesystem::path& file, int index) {
    FT_Face raw = nullptr;
    if (FT_New_Face(lib, file.c_str(), index, &raw) != 0 || !raw) return std::nullopt;
    FtFace face(raw);
    LoadedFont out{};
    out.metrics.units_per_em = face->units_per_EM;
    out.metrics.ascent = static_cast<float>(face->ascender);
    out.metrics.descent = static_cast<float>(face->descender);
    // The descender is normally negative, so subtracting it adds its depth: height 1090, ascender
    // 800 and descender -200 leave a gap of 90.
    out.metrics.line_gap = static_cast<float>(face->height - (face->ascender - face->descender));
    // The two heights exist from table version 2 on. FreeType marks a missing table with version
    // 0xFFFF, which would otherwise pass the test. The table belongs to the face and is not freed
    // here.
    if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face.get(), FT_SFNT_OS2));
        os2 && os2->version >= 2 && os2->version != 0xFFFF) {
        out.metrics.cap_height = static_cast<float>(os2->sCapHeight);
        out.metrics.x_height = static_cast<float>(os2->sxHeight);
    }
    // Older tables lack both heights: measure the glyphs they describe.
    if (out.metrics.cap_height == 0) out.metrics.cap_height = glyph_top(face.get(), 'H');
    if (out.metrics.x_height == 0) out.metrics.x_height = glyph_top(face.get(), 'x');
    const bool fixed = FT_IS_FIXED_WIDTH(face.get());
    out.kind = fixed ? InstalledFontFamilyKind::Monospace
                     : decide_kind(false, advance_of(face.get(), 'i'), advance_of(face.get(), 'm'));
    return out;
}

struct FcConfigDeleter {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
struct FcFontSetDeleter {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct FcPatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FcObjectSetDeleter {
    void operator()(FcObjectSet* o) const { FcObjectSetDestroy(o); }
};
using FontSet = std::unique_ptr<FcFontSet, FcFontSetDeleter>;

// The caller owns the returned set. Strings read from its patterns point into it, so they must be
// copied before the set is destroyed.
FontSet list(FcConfig* config, FcPattern* pattern, FcObjectSet* objects) {
    return FontSet(FcFontList(config, pattern, objects));
}

std::vector<std::string> list_family_names(FcConfig* config) {
    // A pattern with no properties matches every font, and the object set limits what comes back
    // to the family property.
    std::unique_ptr<FcPattern, FcPatternDeleter> pattern(FcPatternCreate());
    std::unique_ptr<FcObjectSet, FcObjectSetDeleter> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (!pattern || !objects) return {};
    const auto set = list(config, pattern.get(), objects.get());
    std::vector<std::string> names;
    if (!set) return names;
    for (int i = 0; i < set->nfont; ++i) {
        FcChar8* family = nullptr;
        // A font may carry several family names; index 0 takes the first one and ignores the rest.
        if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
            names.emplace_back(reinterpret_cast<const char*>(family));
    }
    return names;
}

// The file and face index of the family's first font.
std::optional<std::pair<std::string, int>> first_font_of(FcConfig* config, const std::string& family) {
    std::unique_ptr<FcPattern, FcPatternDeleter> pattern(FcPatternCreate());
    std::unique_ptr<FcObjectSet, FcObjectSetDeleter> objects(FcObjectSetBuild(FC_FILE, FC_INDEX, nullptr));
    if (!pattern || !objects) return std::nullopt;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    const auto set = list(config, pattern.get(), objects.get());
    // The first listed font stands for the family whatever its style, so the family's kind and
    // metrics are those of this one face.
    if (!set || set->nfont == 0) return std::nullopt;
    FcChar8* file = nullptr;
    if (FcPatternGetString(set->fonts[0], FC_FILE, 0, &file) != FcResultMatch || !file) return std::nullopt;
    int index = 0;
    // The index picks a face within a file that holds several; without one, the first face is
    // used.
    if (FcPatternGetInteger(set->fonts[0], FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    return std::pair{std::string(reinterpret_cast<const char*>(file)), index};
}

#endif

}  // namespace

float F32Codec::read(const json::Value& v) {
    return static_cast<float>(json::Codec<double>::read(v));
}

void F32Codec::write(json::Writer& w, float f) {
    // JSON has no notation for infinity or NaN, so both become null.
    if (!std::isfinite(f)) {
        w.null();
        return;
    }
    // fmt writes the shortest text that reads back to the same float.
    std::string s = fmt::format("{}", f);
    // Keeps whole numbers recognisable as floats: 1000 becomes 1000.0, while 0.5 and 1e+20 stay as
    // they are.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    w.raw_number(s);
}

bool is_excluded_family(std::string_view name) {
    return std::find(kExcluded.begin(), kExcluded.end(), name) != kExcluded.end();
}

// The byte order used for sorting puts capitals first: "Zeta" comes before "alpha", as Z is 0x5A
// and a is 0x61.
std::vector<std::string> offered_family_names(std::vector<std::string> listed) {
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    std::erase_if(listed, [](const std::string& n) { return is_excluded_family(n); });
    // std::string compares as unsigned bytes, which is UTF-8 code point order.
    std::stable_sort(listed.begin(), listed.end());
    return listed;
}

// Without the flag, equal widths of a narrow and a wide letter decide: 600 and 600 give Monospace,
// 250 and 880 Regular. A missing width gives Regular.
InstalledFontFamilyKind decide_kind(bool fixed_width_flag, std::optional<long> advance_i,
                                    std::optional<long> advance_m) {
    if (fixed_width_flag) return InstalledFontFamilyKind::Monospace;
    if (advance_i && advance_m && *advance_i == *advance_m) return InstalledFontFamilyKind::Monospace;
    return InstalledFontFamilyKind::Regular;
}

// Lets a caller tell an empty list in a build without the libraries from a scan that found
// nothing.
bool font_scan_available() {
    return WRENFOLD_HAVE_FONT_LIBS != 0;
}

#if WRENFOLD_HAVE_FONT_LIBS

std::optional<LoadedFont> load_font(const std::filesystem::path& file, int index) {
    FT_Library raw = nullptr;
    if (FT_Init_FreeType(&raw) != 0) return std::nullopt;
    FtLibrary lib(raw);
    return load_face(lib.get(), file, index);
}

std::vector<InstalledFontFamily> get_installed_font_families() {
    // This loads a new configuration instead of using the process-wide one, so fonts installed
    // since the last call are found, at the cost of a full load each time.
    std::unique_ptr<FcConfig, FcConfigDeleter> config(FcInitLoadConfigAndFonts());
    if (!config) return {};
    FT_Library raw = nullptr;
    if (FT_Init_FreeType(&raw) != 0) return {};
    FtLibrary lib(raw);

    std::vector<InstalledFontFamily> out;
    for (auto& name : offered_family_names(list_family_names(config.get()))) {
        const auto first = first_font_of(config.get(), name);
        if (!first) continue;
        auto loaded = load_face(lib.get(), first->first, first->second);
        if (!loaded) continue;
        // The name is moved out last, since first_font_of() still needs it above.
        out.push_back({std::move(name), loaded->kind, loaded->metrics});
    }
    return out;
}

#else

std::optional<LoadedFont> load_font(const std::filesystem::path&, int) {
    return std::nullopt;
}

std::vector<InstalledFontFamily> get_installed_font_families() {
    return {};
}

#endif

}  // namespace wrenfold::util::font
