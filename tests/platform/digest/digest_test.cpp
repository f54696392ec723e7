#include "platform/digest/digest.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace wrenfold::digest {
namespace {

using Algo = Algorithm;

// Published vectors (FIPS 180, RFC 7693, RFC 4231).
TEST(Digest, PublishedVectors) {
    const struct {
        Algo algorithm;
        std::string input;
        std::string hex;
    } cases[] = {
        {Algo::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {Algo::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {Algo::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Algo::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Algo::Sha512, "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd4741"
         "7a81a538327af927da3e"},
        {Algo::Sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
         "e80e2a9ac94fa54ca49f"},
        {Algo::Blake2b512, "abc",
         "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1"
         "925ab92386edd4009923"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hash_hex(c.algorithm, c.input), c.hex) << name(c.algorithm) << " of " << c.input;
        EXPECT_EQ(hash(c.algorithm, c.input).size(), length(c.algorithm));
    }

    const struct {
        std::string key, data, hex;
    } hmacs[] = {
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first.
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : hmacs) EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.hex) << c.data;
}

TEST(Digest, PiecesGiveTheDigestOfTheWhole) {
    const std::string million(1000000, 'a');
    Hasher sha1(Algo::Sha1);
    HmacSha256 mac("key");
    // Uneven pieces, an empty one among them.
    for (std::size_t at = 0, step = 1; at < million.size(); at += step, step = step * 7 % 65521 + 1) {
        const auto piece = std::string_view(million).substr(at, step);
        sha1.update(piece);
        mac.update(piece);
        sha1.update({});
    }
    EXPECT_EQ(sha1.finish_hex(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(mac.finish_hex(), hmac_sha256_hex("key", million));
}

TEST(Digest, FilesAreHashedAsTheirContents) {
    testing::TempDir dir("digest");
    const std::string contents(300000, '\x7f');
    testing::write_file(dir / "f", contents);
    for (const auto a : {Algo::Sha1, Algo::Sha256, Algo::Sha512, Algo::Blake2b512})
        EXPECT_EQ(hash_file_hex(a, dir / "f"), hash_hex(a, contents)) << name(a);
    try {
        hash_file(Algo::Sha1, dir / "missing");
        ADD_FAILURE();
    } catch (const DigestError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("cannot read \"" + (dir / "missing").string() + "\": "))
            << e.what();
    }
}

TEST(Digest, HexTextsOfTheRightLengthAreNormalized) {
    const std::string sha1 = "A9993E364706816ABA3E25717850C26C9CD0D89D";
    EXPECT_EQ(normalize_hex(Algo::Sha1, sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    for (const std::string& bad : {std::string(), sha1.substr(1), sha1 + "0", "g" + sha1.substr(1), " " + sha1.substr(1)})
        EXPECT_EQ(normalize_hex(Algo::Sha1, bad), std::nullopt) << bad;
    EXPECT_EQ(normalize_hex(Algo::Sha256, sha1), std::nullopt);
}

}  // namespace
}  // namespace wrenfold::digest
