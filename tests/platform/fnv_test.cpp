/*
 * Hashes a few short byte strings with the 32-bit and the 64-bit FNV-1a functions and compares
 * both results with constants.
 */
#include "platform/fnv.hpp"

#include <gtest/gtest.h>

namespace wrenfold::hash {
namespace {

// The published FNV-1a test vectors.
TEST(Fnv1a, PublishedVectors) {
    // Compiles only while fnv1a64 can run at compile time; an empty input gives back the 64-bit
    // offset basis unchanged.
    static_assert(fnv1a64("") == 0xcbf29ce484222325ull);
    const std::tuple<std::string_view, std::uint32_t, std::uint64_t> cases[] = {
        {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
        {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
        {"b", 0xe70c2de5u, 0xaf63df4c8601f1a5ull},
        {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
        {std::string_view("\0", 1), 0x050c5d1fu, 0xaf63bd4c8601b7dfull},
    };
    for (const auto& [bytes, h32, h64] : cases) {
        EXPECT_EQ(fnv1a32(bytes), h32) << bytes;
        EXPECT_EQ(fnv1a64(bytes), h64) << bytes;
    }
    // Bytes above 0x7f are taken unsigned.
    EXPECT_NE(fnv1a64("\xff"), fnv1a64("\x7f"));
}

}  // namespace
}  // namespace wrenfold::hash
