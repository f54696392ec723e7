/*
 * Parses minisign keys and signatures into fixed-size fields and checks them with OpenSSL's
 * Ed25519. Parsing checks the shape alone; a parsed Signature proves nothing until one of the
 * verify functions has returned without throwing. verify and verify_file choose the signed message
 * by the signature's algorithm, then share the same three steps: key id, message signature, global
 * signature. verify_trusted_comment does the first and last of these, for callers that do not have
 * the file yet.
 */
#include "updater_support/minisign.hpp"

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/digest/digest.hpp"
#include "platform/base64/base64.hpp"
#include "platform/text.hpp"

namespace wrenfold::updater_support::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space at the end belongs to the prefix: it is cut off with it and is not part of the signed
// comment.
constexpr std::string_view kTrusted = "trusted comment: ";

// Accepts both line endings and drops empty lines at the end, so "a\r\nb\n\n" gives "a" and "b".
// Empty lines elsewhere are kept and count. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// Reads exactly N bytes without looking at the length of `from`, so callers check the decoded size
// first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::string_view from) {
    for (std::size_t i = 0; i < N; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Returns false when the signature does not hold and throws when OpenSSL cannot set up the check,
// so the two cases get different errors.
bool ed25519_holds(const PublicKey& key, const std::array<std::uint8_t, 64>& sig, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) throw Error("the signature check could not start");
    // The digest argument is null because Ed25519 does its own hashing and OpenSSL accepts no
    // separate digest for it.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        throw Error("the signature check could not start");
    // OpenSSL can also return a negative value for an error, so anything but 1 counts as a failed
    // check.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The key id is in neither of the signed messages, so a match proves nothing by itself. The test
// gives a clearer error when another key was used.
void check_key_id(const PublicKey& key, const Signature& sig) {
    if (sig.key_id != key.key_id)
        throw Error(fmt::format("the signature was made with key {}, not with the trusted key {}",
                                key_id_text(sig.key_id), key_id_text(key.key_id)),
                    ErrorKind::Unreadable);
}

void check_global(const PublicKey& key, const Signature& sig) {
    // The global signature covers the 64 raw signature bytes followed directly by the comment
    // without its prefix. This ties the comment to this one signature.
    std::string global(sig.signature.begin(), sig.signature.end());
    global += sig.trusted_comment;
    if (!ed25519_holds(key, sig.global_signature, global))
        throw Error("the signature's trusted comment does not match its global signature", ErrorKind::Unreadable);
}

void check(const PublicKey& key, const Signature& sig, std::string_view signed_message) {
    check_key_id(key, sig);
    if (!ed25519_holds(key, sig.signature, signed_message))
        throw Error("the signature does not match the file", ErrorKind::Unreadable);
    check_global(key, sig);
}

}  // namespace

PublicKey PublicKey::parse(std::string_view text) {
    const auto lines = lines_of(text);
    std::size_t at = 0;
    if (!lines.empty() && lines[0].starts_with(kUntrusted)) at = 1;
    if (lines.size() != at + 1) throw Error("the public key is not a minisign public key", ErrorKind::Invalid);
    const auto raw = base64::decode(lines[at]);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The algorithm of a
    // key is "Ed" even when its signatures are prehashed ones marked "ED".
    if (!raw || raw->size() != 42) throw Error("the public key is not a minisign public key", ErrorKind::Invalid);
    if (raw->substr(0, 2) != "Ed")
        throw Error(fmt::format("the public key's algorithm {} is not supported",
                                text::quoted(std::string_view(*raw).substr(0, 2))),
                    ErrorKind::Unsupported);
    PublicKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Signature Signature::parse(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        throw Error("the signature is not a minisign signature", ErrorKind::Invalid);
    const auto raw = base64::decode(lines[1]);
    const auto global = base64::decode(lines[3]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. These sizes
    // keep the substr and copy_into calls below within bounds.
    if (!raw || raw->size() != 74 || !global || global->size() != 64)
        throw Error("the signature is not a minisign signature", ErrorKind::Invalid);
    Signature sig;
    const std::string_view alg = std::string_view(*raw).substr(0, 2);
    if (alg == "Ed")
        sig.algorithm = Algorithm::Pure;
    else if (alg == "ED")
        sig.algorithm = Algorithm::Prehashed;
    else
        throw Error(fmt::format("the signature's algorithm {} is not supported", text::quoted(alg)),
                    ErrorKind::Unsupported);
    copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(sig.global_signature, *global);
    return sig;
}

std::string key_id_text(const KeyId& id) {
    // Stored little-endian; shown as one 64-bit number.
    std::string out;
    // Walks from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 give
    // "0807060504030201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

void verify_trusted_comment(const PublicKey& key, const Signature& signature) {
    check_key_id(key, signature);
    check_global(key, signature);
}

// The first field with the name wins. The colon must follow the name at once, so "ver" does not
// match "version:2.0.8". A field "version:" gives an empty value, not a missing one. The view
// points into `comment`.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    while (!comment.empty()) {
        const auto tab = comment.find('\t');
        const std::string_view field = comment.substr(0, tab);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return field.substr(name.size() + 1);
        if (tab == std::string_view::npos) break;
        comment.remove_prefix(tab + 1);
    }
    return std::nullopt;
}

void verify(const PublicKey& key, const Signature& signature, std::string_view message) {
    if (signature.algorithm == Algorithm::Pure) {
        check(key, signature, message);
        return;
    }
    std::string prehash;
    try {
        prehash = digest::hash(digest::Algorithm::Blake2b512, message);
    } catch (const digest::DigestError& e) {
        throw Error("the file could not be hashed", e.error_class());
    }
    check(key, signature, prehash);
}

void verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
    if (signature.algorithm == Algorithm::Pure) {
        // Ed25519 without a prehash needs the whole message at once.
        std::ifstream in(file, std::ios::binary);
        std::ostringstream contents;
        // An empty file sets the fail bit on `contents`, not on `in`, so it goes on to the check
        // as an empty message.
        if (in) contents << in.rdbuf();
        if (!in || in.bad()) {
            // Saved first, because building the error text may change errno.
            const int code = errno;
            throw Error(fmt::format("cannot read {}: {}", text::quoted(file), text::os_error(code)),
                        kind_of_errno(code));
        }
        check(key, signature, contents.str());
        return;
    }
    std::string prehash;
    try {
        prehash = digest::hash_file(digest::Algorithm::Blake2b512, file);
    } catch (const digest::DigestError& e) {
        throw Error(e.what(), classify(e));
    }
    check(key, signature, prehash);
}

}  // namespace wrenfold::updater_support::minisign
