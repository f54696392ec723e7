/*
 * Masks an installation id into a folder name and ends it with a hash of the untouched id.
 */
#include "installation/snapshot/dir_key.hpp"

#include <fmt/format.h>

#include "platform/fnv.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"

namespace wrenfold::installation::snapshot {

std::string dir_key(std::string_view id) {
    std::string out;
    for (std::size_t i = 0; i < id.size();) {
        const auto [c, len] = text::decode_utf8_at(id, i);
        const bool keep = len > 0 && (unicode::is_alphabetic(c) || unicode::is_numeric(c) || c == ' ' || c == '(' ||
                                      c == ')' || c == '-' || c == '_');
        if (keep)
            out.append(id.substr(i, len));
        else
            out += '_';
        // An undecodable byte has length 0; stepping by 1 still ends the loop.
        i += len > 0 ? len : 1;
    }
    // "a/b" and "a:b" both mask to "a_b"; hashing the raw id separates them.
    return fmt::format("{}-{:08x}", unicode::trim(out), hash::fnv1a32(id));
}

}  // namespace wrenfold::installation::snapshot
