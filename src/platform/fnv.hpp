#pragma once

// FNV-1a, a small hash that comes out the same in every build, for folder
// names and keys kept on disk.

#include <cstdint>
#include <string_view>

namespace wrenfold::hash {

// FNV-1a over bytes, 32 bits.
constexpr std::uint32_t fnv1a32(std::string_view bytes) {
    std::uint32_t h = 0x811c9dc5u;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x01000193u;
    }
    return h;
}

// FNV-1a over bytes, 64 bits.
constexpr std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace wrenfold::hash
