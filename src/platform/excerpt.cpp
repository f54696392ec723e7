#include "platform/excerpt.hpp"

#include <fmt/format.h>

namespace wrenfold::text {

std::string excerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // Back over at most three continuation bytes: a longer run is no UTF-8
    // sequence, and is cut anywhere.
    std::size_t cut = limit;
    for (std::size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back)
        --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = limit;
    return fmt::format("{}\u2026 ({} bytes in all)", text.substr(0, cut), text.size());
}

}  // namespace wrenfold::text
