#pragma once

// Message digests and HMAC-SHA-256 over OpenSSL's EVP interface, fed piece by
// piece. Digests are raw bytes; the *_hex forms are lower-case hexadecimal,
// the form manifests and indexes write them in.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace wrenfold::digest {

// The library refused a step (it should not for these algorithms: Unknown),
// or a file could not be read (the kind of its errno).
class DigestError : public wrenfold::Error {
  public:
    using wrenfold::Error::Error;
};

enum class Algorithm {
    Sha1,
    Sha256,
    Sha512,
    Blake2b512,  // the prehash of minisign signatures
};

// "SHA-1", "SHA-256", "SHA-512", "BLAKE2b-512": the names error texts use.
std::string_view name(Algorithm algorithm);
// The digest's length in bytes.
std::size_t length(Algorithm algorithm);

// A running digest. finish() ends it; a finished hasher must not be used again.
class Hasher {
  public:
    explicit Hasher(Algorithm algorithm);
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    ~Hasher();

    Algorithm algorithm() const { return algorithm_; }
    void update(std::string_view bytes);
    std::string finish();      // raw bytes
    std::string finish_hex();  // lower-case hexadecimal

  private:
    struct Context;
    Algorithm algorithm_;
    std::unique_ptr<Context> context_;
};

// A running HMAC-SHA-256 under `key`.
class HmacSha256 {
  public:
    explicit HmacSha256(std::string_view key);
    HmacSha256(HmacSha256&&) noexcept;
    HmacSha256& operator=(HmacSha256&&) noexcept;
    ~HmacSha256();

    void update(std::string_view bytes);
    std::string finish();  // 32 raw bytes
    std::string finish_hex();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// One-shot forms.
std::string hash(Algorithm algorithm, std::string_view bytes);
std::string hash_hex(Algorithm algorithm, std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view bytes);
std::string hmac_sha256_hex(std::string_view key, std::string_view bytes);

// The digest of a file's contents, read in pieces. Blocking: call it on the
// blocking pool. Throws DigestError when the file cannot be read.
std::string hash_file(Algorithm algorithm, const std::filesystem::path& file);
std::string hash_file_hex(Algorithm algorithm, const std::filesystem::path& file);

// `text` as a digest of `algorithm`: the right number of hexadecimal digits of
// either case, returned in lower case; nothing otherwise.
std::optional<std::string> normalize_hex(Algorithm algorithm, std::string_view text);

}  // namespace wrenfold::digest
