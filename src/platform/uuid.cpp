/*
 * Parses, generates and prints UUIDs held as 16 bytes in text order, and reads them from JSON.
 * Parsing strips an optional wrapper, reduces the rest to 32 digits and converts these in pairs;
 * printing goes the other way, always in lower case.
 */
#include "platform/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "platform/text.hpp"

namespace wrenfold {

namespace {

using text::hex_value;

bool text_iequals_prefix(std::string_view s, std::string_view prefix) {
    return text::iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    constexpr std::string_view kUrn = "urn:uuid:";
    // One wrapper at most is removed: a braced id after the prefix keeps its braces and fails the
    // length check below.
    if (text.size() > kUrn.size() && text_iequals_prefix(text, kUrn))
        text.remove_prefix(kUrn.size());
    else if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, text.size() - 2);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            // Dashes must stand at exactly these four places and nowhere else.
            if (dash != (text[i] == '-')) return std::nullopt;
            if (!dash) digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(digits[2 * i]);
        const int lo = hex_value(digits[2 * i + 1]);
        // Also catches stray characters in the form without dashes, which was checked only for
        // length.
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return u;
}

// Straight from the kernel's generator: the first id of a start (the default
// offline account) then does not wait for the TLS library to initialise.
Uuid Uuid::random() {
    Uuid u;
    std::size_t got = 0;
    while (got < u.bytes.size()) {
        // May deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
        const ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("no random bytes available");
        got += static_cast<std::size_t>(n);
    }
    // Sets the version to 4 and, in byte 8, the variant bits to binary 10; the other 122 bits stay
    // random.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

std::string Uuid::to_simple() const {
    return text::hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string Uuid::to_string() const {
    std::string s = to_simple();
    // Ascending positions in the finished text, each counting the dashes already inserted.
    for (const std::size_t pos : {8u, 13u, 18u, 23u}) s.insert(pos, 1, '-');
    return s;
}

}  // namespace wrenfold

wrenfold::Uuid wrenfold::json::Codec<wrenfold::Uuid>::read(const Value& v) {
    if (!v.is_string()) json::invalid_type(v, "a UUID string");
    auto u = Uuid::parse(v.as_string());
    if (!u)
        throw Error(fmt::format("invalid value: string {}, expected a UUID", Writer::quote(v.as_string())));
    return *u;
}
