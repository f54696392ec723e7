/*
 * Builds the validators that hold a download's body to a size or a digest, handed out as Validator
 * pointers by the factory functions. One class serves both the exact size and the upper limit,
 * told apart by a flag; the other feeds the pieces to a running hash and compares at the end. Both
 * digest verdicts, over bytes seen or a digest taken elsewhere, meet in check_digest.
 */
#include "platform/download/validator.hpp"

#include <fmt/format.h>

#include "platform/paths/free_space.hpp"
#include "platform/text.hpp"

namespace wrenfold::download {

namespace {

// The verdict on a body whose digest is `actual_hex` (lower case). Throws ValidationError.
void check_digest(digest::Algorithm algorithm, std::string_view actual_hex, std::string_view expected_hex) {
    // Only the expected side is normalized; actual_hex is compared as it stands. An expected text
    // that does not normalize is a refusal too, and the message then shows it as given.
    const auto expected = digest::normalize_hex(algorithm, expected_hex);
    if (expected && actual_hex == *expected) return;
    throw ValidationError(fmt::format("has {} {}, expected {}", digest::name(algorithm), actual_hex,
                                      expected ? *expected : std::string(expected_hex)));
}

// Exactly `bound` bytes, or at most `bound` bytes of a body nobody expects a size of.
class SizeValidator final : public Validator {
  public:
    SizeValidator(std::uint64_t bound, bool exact) : bound_(bound), exact_(exact) {}

    void update(std::string_view bytes) override {
        received_ += bytes.size();
        // With a bound of 7000, pieces of 4000 and 3000 bytes pass, and one more byte throws
        // below.
        if (received_ <= bound_) return;
        if (!exact_) throw larger_than_limit(bound_);
        throw ValidationError(fmt::format("is larger than the expected {} bytes", bound_));
    }
    void finish() override {
        // A longer body has already thrown in update(), so this catches the short one. A limit has
        // no least size: an empty body passes it.
        if (exact_ && received_ != bound_)
            throw ValidationError(fmt::format("is {} bytes, expected {} bytes", received_, bound_));
    }
    void restart() override { received_ = 0; }
    std::optional<std::uint64_t> expected_size() const override {
        return exact_ ? std::optional(bound_) : std::nullopt;
    }

  private:
    std::uint64_t bound_;
    bool exact_;
    std::uint64_t received_ = 0;
};

class DigestValidator final : public Validator {
  public:
    DigestValidator(digest::Algorithm algorithm, std::string expected)
        : hasher_(algorithm), expected_(std::move(expected)) {}

    void update(std::string_view bytes) override { hasher_.update(bytes); }
    void finish() override { check_digest(hasher_.algorithm(), hasher_.finish_hex(), expected_); }
    // A new hasher of the same algorithm takes over, so no earlier bytes count towards the next
    // digest.
    void restart() override { hasher_ = digest::Hasher(hasher_.algorithm()); }
    bool expects_sha1() const override { return hasher_.algorithm() == digest::Algorithm::Sha1; }
    // The hasher supplies only its algorithm here, so actual_hex must be of that algorithm;
    // expects_sha1() is the question to ask first.
    void finish_with(std::string_view actual_hex) override {
        check_digest(hasher_.algorithm(), actual_hex, expected_);
    }

  private:
    digest::Hasher hasher_;
    std::string expected_;
};

}  // namespace

std::unique_ptr<Validator> expect_size(std::uint64_t size) {
    return std::make_unique<SizeValidator>(size, true);
}

ValidationError larger_than_limit(std::uint64_t limit) {
    return ValidationError(
        fmt::format("is larger than {}, the most a download of unknown size may be", paths::size_text(limit)));
}

std::unique_ptr<Validator> limit_size(std::uint64_t limit) {
    return std::make_unique<SizeValidator>(limit, false);
}

std::unique_ptr<Validator> expect_digest(digest::Algorithm algorithm, std::string_view expected_hex) {
    auto expected = digest::normalize_hex(algorithm, expected_hex);
    if (!expected)
        throw ValidationError(fmt::format("cannot be checked: {} is not a {} digest", text::quoted(expected_hex),
                                          digest::name(algorithm)));
    return std::make_unique<DigestValidator>(algorithm, std::move(*expected));
}

}  // namespace wrenfold::download
