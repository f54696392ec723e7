/*
 * Checks the one-shot and the streaming hash against tables indexed by message length, then checks
 * that cutting the input into pieces does not change the result. Entry i of a table belongs to the
 * i bytes that message(i) builds, hashed under kK0 and kK1.
 */
#include "platform/siphash.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace wrenfold::hash {
namespace {

// The key 00 01 … 0f and the messages 00 01 … (i - 1) of the reference
// implementation's vectors, for SipHash-2-4 and SipHash-1-3.
constexpr std::uint64_t kSip24[16] = {
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
    0xcf2794e0277187b7ull, 0x18765564cd99a68dull, 0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
    0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
    0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
};
constexpr std::uint64_t kSip13[16] = {
    0xabac0158050fc4dcull, 0xc9f49bf37d57ca93ull, 0x82cb9b024dc7d44dull, 0x8bf80ab8e7ddf7fbull,
    0xcf75576088d38328ull, 0xdef9d52f49533b67ull, 0xc50d2b50c59f22a7ull, 0xd3927d989bb11140ull,
    0x369095118d299a8eull, 0x25a48eb36c063de4ull, 0x79de85ee92ff097full, 0x70c118c1f94dc352ull,
    0x78a384b157b4d9a2ull, 0x306f760c1229ffa7ull, 0x605aa111c0f95d34ull, 0xd320d86d2a519956ull,
};
// Key bytes 00 to 07 read as a little-endian word, so 00 lands in the lowest bits; kK1 holds 08 to
// 0f the same way.
constexpr std::uint64_t kK0 = 0x0706050403020100ull;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ull;

std::string message(std::size_t length) {
    std::string m;
    for (std::size_t i = 0; i < length; ++i) m.push_back(static_cast<char>(i));
    return m;
}

TEST(SipHash, MatchesTheReferenceVectors) {
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SipHasher24(kK0, kK1).update(message(i)).finish(), kSip24[i]);
        EXPECT_EQ(siphash13(message(i), kK0, kK1), kSip13[i]);
    }
}

TEST(SipHash, PiecesHashLikeTheWholeStream) {
    const std::string m = message(15);
    // Both ends are included, so either piece may be empty. A cut at 3 leaves part of an 8-byte
    // word pending across finish.
    for (std::size_t cut = 0; cut <= m.size(); ++cut) {
        SipHasher13 h(kK0, kK1);
        h.update(m.substr(0, cut));
        EXPECT_EQ(h.finish(), siphash13(m.substr(0, cut), kK0, kK1));  // finishing does not end the stream
        h.update(m.substr(cut));
        EXPECT_EQ(h.finish(), kSip13[15]) << cut;
    }
    // Written low byte first, the number is the bytes 00 to 07, which is message(8). Both sides
    // leave out the key, so their defaults have to agree.
    EXPECT_EQ(SipHasher13().update_u64_le(0x0706050403020100ull).finish(), siphash13(message(8)));
    static_assert(siphash13("") == SipHasher13().finish());
}

}  // namespace
}  // namespace wrenfold::hash
