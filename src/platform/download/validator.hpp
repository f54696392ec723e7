#pragma once

// Checks applied to a download's bytes while they arrive: each validator sees
// every piece in order, then is asked for its verdict once the body is
// complete. A refusal is a ValidationError; download_into turns it into a
// DownloadError naming the address. The size checks refuse in update(), so a
// body that grows past its bound ends its transfer at that piece.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/digest/digest.hpp"
#include "platform/error.hpp"

namespace wrenfold::download {

// what() is "the file " + detail(); detail() reads on after a subject
// ("is 5000 bytes, expected 7000 bytes"). A body refused is a damaged file.
class ValidationError : public wrenfold::Error {
  public:
    explicit ValidationError(std::string detail)
        : wrenfold::Error("the file " + detail, ErrorKind::Damaged), detail_(std::move(detail)) {}
    const std::string& detail() const { return detail_; }

  private:
    std::string detail_;
};

class Validator {
  public:
    virtual ~Validator() = default;
    // May refuse early (a body already longer than expected).
    virtual void update(std::string_view bytes) = 0;
    // The verdict on the whole body; throws ValidationError.
    virtual void finish() = 0;
    // Forgets every byte seen: the body is shown again from its first byte
    // (a body that came in parts is checked over what lies on disk).
    virtual void restart() = 0;
    // The body's size, when this validator expects one.
    virtual std::optional<std::uint64_t> expected_size() const { return std::nullopt; }
    // Whether this validator expects a SHA-1 digest: then it may be given the
    // digest that whoever stored the bytes took (finish_with), instead of
    // seeing the bytes and hashing them a second time.
    virtual bool expects_sha1() const { return false; }
    // The verdict on a body whose SHA-1 `actual_hex` (lower case) was taken
    // elsewhere; throws ValidationError.
    virtual void finish_with(std::string_view actual_hex) {
        (void)actual_hex;
        finish();
    }
};

// The most bytes a download of unknown size may bring: more than any mod,
// pack archive or game file has, far less than a body without end fills.
inline constexpr std::uint64_t kUnknownSizeLimit = std::uint64_t{4} << 30;

// Exactly `size` bytes; the piece that passes it is refused at once.
std::unique_ptr<Validator> expect_size(std::uint64_t size);

// At most `limit` bytes, for a body whose size nobody told; the piece that
// passes it is refused at once.
std::unique_ptr<Validator> limit_size(std::uint64_t limit);
// limit_size's refusal, for a body announced past `limit`.
ValidationError larger_than_limit(std::uint64_t limit);

// A body whose digest is `expected_hex` (either case). Throws ValidationError
// at once when `expected_hex` is not a digest of that algorithm, so a damaged
// manifest is reported rather than downloaded against.
std::unique_ptr<Validator> expect_digest(digest::Algorithm algorithm, std::string_view expected_hex);

}  // namespace wrenfold::download
