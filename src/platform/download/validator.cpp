#include "platform/download/validator.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace wrenfold::download {

namespace {

class SizeValidator final : public Validator {
  public:
    explicit SizeValidator(std::uint64_t expected) : expected_(expected) {}

    void update(std::string_view bytes) override {
        received_ += bytes.size();
        if (received_ > expected_)
            throw ValidationError(fmt::format("is larger than the expected {} bytes", expected_));
    }
    void finish() override {
        if (received_ != expected_)
            throw ValidationError(fmt::format("is {} bytes, expected {} bytes", received_, expected_));
    }

  private:
    std::uint64_t expected_;
    std::uint64_t received_ = 0;
};

class DigestValidator final : public Validator {
  public:
    DigestValidator(digest::Algorithm algorithm, std::string expected)
        : hasher_(algorithm), expected_(std::move(expected)) {}

    void update(std::string_view bytes) override { hasher_.update(bytes); }
    void finish() override {
        const std::string actual = hasher_.finish_hex();
        if (actual != expected_)
            throw ValidationError(fmt::format("has {} {}, expected {}", digest::name(hasher_.algorithm()),
                                              actual, expected_));
    }

  private:
    digest::Hasher hasher_;
    std::string expected_;
};

}  // namespace

std::unique_ptr<Validator> expect_size(std::uint64_t size) {
    return std::make_unique<SizeValidator>(size);
}

std::unique_ptr<Validator> expect_digest(digest::Algorithm algorithm, std::string_view expected_hex) {
    auto expected = digest::normalize_hex(algorithm, expected_hex);
    if (!expected)
        throw ValidationError(fmt::format("cannot be checked: {} is not a {} digest", text::quoted(expected_hex),
                                          digest::name(algorithm)));
    return std::make_unique<DigestValidator>(algorithm, std::move(*expected));
}

}  // namespace wrenfold::download
