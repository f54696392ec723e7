/*
 * Checks that minisign keys and signature texts are parsed and verified correctly, using
 * signatures made by a separate test signer. Good texts must hold for data in memory and in a
 * file, forged ones must parse but fail on verifying with an exact reason, and malformed ones must
 * already fail in parsing. The failing texts are mostly good ones with a single line swapped, and
 * an accepted text beside them shows that the change alone caused the refusal.
 */
#include "updater_support/minisign.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "updater_support/test_signer.hpp"

namespace wrenfold::updater_support::minisign {
namespace {

using testing::base64;
using testing::TestKey;

// Lines count from 0: in a signature text 1 is the signature, 2 the trusted comment and 3 the
// global signature. Every line of `text`, the last included, must end in a newline, as the scan
// continues from the one it found.
std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
    std::string out;
    std::size_t at = 0, i = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        out += (i++ == index ? line : text.substr(at, nl - at)) + "\n";
        at = nl + 1;
    }
    return out;
}

// The error text of verifying, or "" when the signature holds.
std::string failure_of(const std::string& key, const std::string& sig, const std::string& data) {
    // Errors from parsing come back as text just like those from verifying. Any other exception
    // type escapes and fails the test.
    try {
        verify(PublicKey::parse(key), Signature::parse(sig), data);
        return "";
    } catch (const Error& e) {
        return e.what();
    }
}

TEST(Minisign, SignaturesOfBothAlgorithmsHoldForMemoryAndFile) {
    const auto key = TestKey::generate();
    // The explicit length keeps the zero byte from ending the string: 13 letters and space, the
    // zero, 0xff and the literal's own terminator make 16 bytes, 200016 with the filler.
    const std::string data = std::string("program bytes\0\xff", 16) + std::string(200000, 'x');
    wrenfold::testing::TempDir dir;
    wrenfold::testing::write_file(dir / "f", data);
    for (const bool prehashed : {true, false}) {
        std::string sig = key.sign(data, prehashed);
        std::string crlf;
        // The same signature with Windows line ends. A carriage return left on the trusted comment
        // would fail the exact comparison below and change the text that the global signature
        // covers.
        for (const char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        for (const auto& text : {sig, crlf}) {
            const auto parsed = Signature::parse(text);
            EXPECT_EQ(parsed.algorithm, prehashed ? Algorithm::Prehashed : Algorithm::Pure);
            EXPECT_EQ(parsed.trusted_comment, "timestamp:1700000000\tfile:Wrenfold.AppImage");
            EXPECT_NO_THROW(verify(PublicKey::parse(key.public_key_text()), parsed, data));
            EXPECT_NO_THROW(verify_file(PublicKey::parse(key.public_key_text()), parsed, dir / "f"));
        }
        // The key's base64 line alone is a key too.
        const std::string line = key.public_key_text().substr(key.public_key_text().find('\n') + 1);
        EXPECT_EQ(failure_of(line, sig, data), "");
    }
}

TEST(Minisign, ForgedOrMismatchedSignaturesFail) {
    const auto key = TestKey::generate();
    const auto twin = TestKey::generate(key.key_id());  // same key id, other key
    const auto other = TestKey::generate();
    const std::string data = "the real program";
    for (const bool prehashed : {true, false}) {
        const std::string good = key.sign(data, prehashed);
        // The twin passes the key id comparison and fails on the signature, while the other key is
        // refused by its id. In the last row the file's signature still holds; only the global
        // one, made over signature and trusted comment together, breaks.
        const struct {
            std::string name, sig, data, expected;
        } cases[] = {
            {"changed file", good, "the real programme", "the signature does not match the file"},
            {"truncated file", good, data.substr(0, 8), "the signature does not match the file"},
            {"key with the same id", twin.sign(data, prehashed), data,
             "the signature does not match the file"},
            {"other key", other.sign(data, prehashed), data,
             "the signature was made with key " + key_id_text(Signature::parse(other.sign(data)).key_id) +
                 ", not with the trusted key " + key_id_text(PublicKey::parse(key.public_key_text()).key_id)},
            {"changed trusted comment", replace_line(good, 2, "trusted comment: timestamp:1\tfile:evil"),
             data, "the signature's trusted comment does not match its global signature"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(failure_of(key.public_key_text(), c.sig, c.data), c.expected) << c.name << prehashed;
    }
}

TEST(Minisign, MalformedTextsAreRejected) {
    const auto key = TestKey::generate();
    const std::string sig = key.sign("x");
    // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. The rejected texts below
    // include one of 41 bytes, one with another algorithm and one with an extra line.
    const std::string pk_line = base64("Ed" + std::string(40, 'k'));
    for (const std::string& text :
         {std::string(), std::string("not base64!"), base64("Ed" + std::string(39, 'k')),
          base64("EC" + std::string(40, 'k')), "untrusted comment: a\n" + pk_line + "\n" + pk_line + "\n",
          pk_line.substr(0, pk_line.size() - 1) + "*"}) {
        EXPECT_THROW(PublicKey::parse(text), Error) << text;
    }
    EXPECT_NO_THROW(PublicKey::parse(pk_line));

    // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature. Their base64
    // already ends in one `=`, so adding another below makes it invalid.
    const std::string sig_line = base64("ED" + std::string(72, 's'));
    const std::string global = base64(std::string(64, 'g'));
    // The `rfind` row starts searching before the final newline, finds the one that ends the
    // trusted comment and so cuts off the global signature line.
    for (const std::string& text : {
             std::string(),
             replace_line(sig, 0, "comment: x"),
             replace_line(sig, 2, "trusted comment:x"),
             replace_line(sig, 1, base64("ED" + std::string(71, 's'))),
             replace_line(sig, 1, base64("Xy" + std::string(72, 's'))),
             replace_line(sig, 1, sig_line + "="),
             replace_line(sig, 3, base64(std::string(63, 'g'))),
             sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1),
             sig + "extra line\n",
         }) {
        EXPECT_THROW(Signature::parse(text), Error) << text;
    }
    // Filler bytes are accepted here, as parsing checks only the form; whether a signature holds
    // is left to `verify`.
    EXPECT_NO_THROW(
        Signature::parse("untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + global + "\n"));
}

TEST(Minisign, KeyIdShowsAsOneLittleEndianNumber) {
    // The last byte, 0xAB, is the most significant and is printed first; small bytes keep their
    // leading zero, giving 16 digits.
    EXPECT_EQ(key_id_text({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAB}), "AB07060504030201");
}

}  // namespace
}  // namespace wrenfold::updater_support::minisign
