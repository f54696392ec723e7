#pragma once

// How large a launcher document's file may be.

#include <cstdint>

namespace wrenfold::document {

// The largest real document, the installations of a player with a thousand
// of them, is under 1 MB. A larger file is no document this launcher wrote:
// load refuses it by its size before reading anything and sets it aside as
// it sets aside one that does not parse, so it costs no memory.
inline constexpr std::uint64_t kMaxDocumentBytes = 32ull << 20;

}  // namespace wrenfold::document
