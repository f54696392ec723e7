#pragma once

// Minisign public keys and signatures: parsing their text forms and checking
// a signature (Ed25519 over the file, or over its BLAKE2b-512 hash) together
// with the global signature that binds the trusted comment to it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace wrenfold::updater_support::minisign {

// A malformed key or signature (Invalid; an algorithm we lack Unsupported),
// or a signature that does not hold (Unreadable: what was sent cannot be
// checked).
class Error : public wrenfold::Error {
  public:
    using wrenfold::Error::Error;
};

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};

    // The key file ("untrusted comment: ..." then the base64 line) or the
    // base64 line alone.
    static PublicKey parse(std::string_view text);
};

enum class Algorithm {
    Pure,       // "Ed": the signature covers the file itself
    Prehashed,  // "ED": the signature covers the file's BLAKE2b-512 hash
};

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};

    // The four lines of a signature file.
    static Signature parse(std::string_view text);
};

// The key id as minisign shows it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

// Throws Error unless `signature` is a signature of `message` by `key`,
// global signature included.
void verify(const PublicKey& key, const Signature& signature, std::string_view message);

// Throws Error unless the trusted comment of `signature` is the one `key`
// signed (its key id and global signature); the file is not looked at.
void verify_trusted_comment(const PublicKey& key, const Signature& signature);

// The value of the field `name` of a trusted comment made of tab-separated
// "name:value" fields ("timestamp:1700000000\tfile:x.AppImage\tversion:2.0.8").
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name);

// The same over a file's contents; a prehashed signature streams the file.
// Throws Error for a bad signature or an unreadable file.
void verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

}  // namespace wrenfold::updater_support::minisign
