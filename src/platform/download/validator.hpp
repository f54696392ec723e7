#pragma once

// Checks applied to a download's bytes while they arrive: each validator sees
// every piece in order, then is asked for its verdict once the body is
// complete. A refusal is a ValidationError; download_into turns it into a
// DownloadError naming the address.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/digest/digest.hpp"
#include "platform/error.hpp"

namespace wrenfold::download {

// what() is "the file " + detail(); detail() reads on after a subject
// ("is 5000 bytes, expected 7000 bytes").
class ValidationError : public wrenfold::Error {
  public:
    explicit ValidationError(std::string detail)
        : wrenfold::Error("the file " + detail), detail_(std::move(detail)) {}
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
};

// Exactly `size` bytes.
std::unique_ptr<Validator> expect_size(std::uint64_t size);

// A body whose digest is `expected_hex` (either case). Throws ValidationError
// at once when `expected_hex` is not a digest of that algorithm, so a damaged
// manifest is reported rather than downloaded against.
std::unique_ptr<Validator> expect_digest(digest::Algorithm algorithm, std::string_view expected_hex);

}  // namespace wrenfold::download
