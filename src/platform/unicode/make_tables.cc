// Writes the Unicode tables the programs carry instead of linking ICU (whose
// data alone is 31 MB): the properties and lower-case mappings that
// unicode.cpp asks, as ICU at build time answers them.
//   wrenfold_unicode_tables OUTPUT

#include <unicode/uchar.h>
#include <unicode/uclean.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr UChar32 kLast = 0x10FFFF;

// The ranges [first, last] of the code points that have `has`.
template <class Has>
std::string ranges(const char* name, Has has) {
    // Ranges come out ascending, disjoint and as long as possible. The lookup in unicode.cpp is a
    // binary search over them and depends on that order.
    std::string out = std::string("constexpr Range ") + name + "[] = {\n";
    for (UChar32 c = 0; c <= kLast; ++c) {
        if (!has(c)) continue;
        UChar32 last = c;
        while (last < kLast && has(last + 1)) ++last;
        char line[48];
        std::snprintf(line, sizeof line, "    {0x%X, 0x%X},\n", static_cast<unsigned>(c), static_cast<unsigned>(last));
        out += line;
        // The loop's increment then resumes after the range.
        c = last;
    }
    return out + "};\n";
}

// ICU's full lower-casing of `c` alone, without a locale's tailoring.
std::u32string lower(UChar32 c) {
    UChar in[2];
    int32_t length = 0;
    // The macro checks nothing: `c` must be a valid code point. It writes one unit, or two above
    // U+FFFF, which is all `in` can hold.
    U16_APPEND_UNSAFE(in, length, c);
    UChar out[8];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects the root rules. A result longer than `out` is reported as a
    // failure, so a mapping is never cut short unnoticed.
    const int32_t n = u_strToLower(out, 8, in, length, "", &status);
    if (U_FAILURE(status)) {
        std::fprintf(stderr, "u_strToLower failed for U+%04X\n", static_cast<unsigned>(c));
        std::exit(1);
    }
    // Joins surrogate pairs, so that the size counts code points, by which main chooses the table.
    // U+0130 gives two: U+0069 and U+0307.
    std::u32string result;
    for (int32_t i = 0; i < n;) {
        UChar32 d;
        U16_NEXT(out, i, n, d);
        result.push_back(static_cast<char32_t>(d));
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wrenfold_unicode_tables OUTPUT\n");
        return 2;
    }
    std::string out = "// Made by wrenfold_unicode_tables from ICU " U_ICU_VERSION " at build time.\n\n";
    out += ranges("kAlphabetic", [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0; });
    out += ranges("kWhiteSpace", [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; });
    out += ranges("kNumeric", [](UChar32 c) {
        return (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
    });
    // This table and the next serve the final sigma rule, which looks for cased letters on either
    // side and skips case-ignorable characters.
    out += ranges("kCased", [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASED) != 0; });
    out += ranges("kCaseIgnorable", [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE) != 0; });
    // One code point to one: the pairs; to several: the UTF-8 they become.
    std::string single = "constexpr Lower kLower[] = {\n", several = "constexpr LongerLower kLongerLower[] = {\n";
    for (UChar32 c = 0; c <= kLast; ++c) {
        // Surrogates are no characters by themselves and cannot be passed to `lower`.
        if (U_IS_SURROGATE(c)) continue;
        const std::u32string l = lower(c);
        char line[96];
        // Code points that map to themselves are left out; the lookup returns its input when it
        // finds no entry. Ascending order matters here too, as kLower is searched by bisection.
        if (l.size() == 1 && l[0] != static_cast<char32_t>(c)) {
            std::snprintf(line, sizeof line, "    {0x%X, 0x%X},\n", static_cast<unsigned>(c), static_cast<unsigned>(l[0]));
            single += line;
        } else if (l.size() > 1) {
            std::snprintf(line, sizeof line, "    {0x%X, U\"", static_cast<unsigned>(c));
            several += line;
            for (char32_t d : l) {
                // Always eight digits, as the \U escape demands. The literal's closing null ends
                // the sequence for the reader.
                std::snprintf(line, sizeof line, "\\U%08X", static_cast<unsigned>(d));
                several += line;
            }
            several += "\"},\n";
        }
    }
    out += single + "};\n" + several + "};\n";
    u_cleanup();
    // Written beside the target and renamed over it, so that a failed write does not leave a
    // partial table under the final name.
    const std::string temp = std::string(argv[1]) + ".new";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    // The order matters: fclose flushes buffered data and can still fail, so its result is checked
    // before the rename.
    if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0 ||
        std::rename(temp.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
