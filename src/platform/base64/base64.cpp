#include "platform/base64/base64.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace wrenfold::base64 {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c, Variant variant) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    const bool url = variant == Variant::UrlSafeUnpadded;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

// Two symbols per entry, one entry per 12 bits: each three bytes are two
// lookups and two stores of two characters.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable pair_table(std::string_view alphabet) {
    PairTable t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = {alphabet[i >> 6], alphabet[i & 63]};
    return t;
}

constexpr PairTable kStandardPairs = pair_table(kStandard);
constexpr PairTable kUrlSafePairs = pair_table(kUrlSafe);

// The text of `bytes` added to the end of `out`, written straight into its tail.
void append(std::string& out, std::string_view bytes, Variant variant) {
    const bool standard = variant == Variant::Standard;
    const PairTable& pair = standard ? kStandardPairs : kUrlSafePairs;
    const std::string_view alphabet = standard ? kStandard : kUrlSafe;
    const std::size_t start = out.size();
    const std::size_t end = start + encoded_size(bytes.size(), variant);
    // The end is returned, not the callback's count: GCC 12 passes the capacity there.
    out.resize_and_overwrite(end, [&](char* buf, std::size_t) {
        const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
        char* o = buf + start;
        std::size_t i = 0;
        for (; i + 3 <= bytes.size(); i += 3, o += 4) {
            const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
            std::memcpy(o, pair[v >> 12].data(), 2);
            std::memcpy(o + 2, pair[v & 0xFFF].data(), 2);
        }
        const std::size_t rest = bytes.size() - i;
        if (rest > 0) {
            const std::uint32_t v = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
            *o++ = alphabet[v >> 18 & 63];
            *o++ = alphabet[v >> 12 & 63];
            if (rest == 2) *o++ = alphabet[v >> 6 & 63];
            if (standard) std::fill_n(o, 3 - rest, '=');
        }
        return end;
    });
}

std::string_view chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::size_t encoded_size(std::size_t bytes, Variant variant) {
    if (variant == Variant::Standard) return (bytes + 2) / 3 * 4;
    return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

std::string encode(std::string_view bytes, Variant variant) {
    std::string out;
    append(out, bytes, variant);
    return out;
}

std::string encode(std::span<const std::uint8_t> bytes, Variant variant) {
    return encode(chars(bytes), variant);
}

std::string encode_within(std::string_view before, std::span<const std::uint8_t> bytes, std::string_view after) {
    std::string out;
    out.reserve(before.size() + encoded_size(bytes.size()) + after.size());
    out += before;
    append(out, chars(bytes), Variant::Standard);
    out += after;
    return out;
}

namespace {

// Decodes data characters only (no "="); false on a character outside the
// alphabet or non-zero tail bits.
bool decode_symbols(std::string_view text, Variant variant, std::string& out) {
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = value_of(c, variant);
        if (v < 0) return false;
        acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    // A lone last character carries no whole byte; the unused tail bits must be zero.
    return bits < 6 && (acc & ((1u << bits) - 1)) == 0;
}

// The first fault of a standard text, in the order a reader meets them: a
// stray last character, a bad symbol before the last group, then the last
// group's padding, length and tail bits. Nothing when the text is sound.
std::optional<std::string> standard_fault(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(text[i])); };
    const auto symbol = [&](std::size_t i) { return value_of(text[i], Variant::Standard); };
    const std::size_t rem = text.size() % 4;
    if (rem == 1 && text.back() != '=' && symbol(text.size() - 1) < 0)
        return fmt::format("Invalid symbol {}, offset {}.", byte(text.size() - 1), text.size() - 1);
    // The last group, whole or not, may hold padding; everything before it may not.
    const std::size_t body = text.size() < 4 ? 0 : text.size() - (rem == 0 ? 4 : rem);
    for (std::size_t i = 0; i < body; ++i)
        if (symbol(i) < 0) return fmt::format("Invalid symbol {}, offset {}.", byte(i), i);
    std::size_t symbols = 0, padding = 0, first_pad = 0;
    int tail[4] = {0, 0, 0, 0};
    for (std::size_t i = body; i < text.size(); ++i) {
        const std::size_t at = i - body;
        if (text[i] == '=') {
            if (at < 2) return fmt::format("Invalid symbol {}, offset {}.", byte(i), i);
            if (padding++ == 0) first_pad = i;
            continue;
        }
        if (padding > 0) return fmt::format("Invalid symbol {}, offset {}.", unsigned('='), first_pad);
        const int v = symbol(i);
        if (v < 0) return fmt::format("Invalid symbol {}, offset {}.", byte(i), i);
        tail[symbols++] = v;
    }
    if (!text.empty() && symbols < 2) return fmt::format("Invalid input length: {}", body + symbols);
    if ((padding + symbols) % 4 != 0) return std::string("Invalid padding");
    const std::uint32_t packed = static_cast<std::uint32_t>(tail[0]) << 26 | static_cast<std::uint32_t>(tail[1]) << 20 |
                                 static_cast<std::uint32_t>(tail[2]) << 14 | static_cast<std::uint32_t>(tail[3]) << 8;
    const std::size_t whole_bytes = symbols * 6 / 8;
    if (symbols > 0 && (packed & (~0u >> (whole_bytes * 8))) != 0) {
        const std::size_t last = body + symbols - 1;
        return fmt::format("Invalid last symbol {}, offset {}.", byte(last), last);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> decode(std::string_view text, Variant variant) {
    if (variant == Variant::Standard) {
        if (standard_fault(text)) return std::nullopt;
        while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    } else if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    // Here `text` holds data characters only; a stray "=" fails value_of.
    std::string out;
    if (!decode_symbols(text, variant, out)) return std::nullopt;
    return out;
}

std::string decode_checked(std::string_view text) {
    if (auto fault = standard_fault(text)) throw DecodeError(std::move(*fault));
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    decode_symbols(text, Variant::Standard, out);
    return out;
}

}  // namespace wrenfold::base64
