#pragma once

// Base64 (RFC 4648) in its two forms: the standard alphabet with "=" padding,
// and the URL-safe alphabet ("-", "_") without padding (JWTs, PKCE, web
// tokens). Decoding is strict: the form's alphabet only, no white space, no
// padding where the form has none and exactly the right padding where it has
// it, and zero bits in the unused tail of the last character, so that each
// byte string has exactly one accepted text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace wrenfold::base64 {

enum class Variant {
    Standard,         // "A-Za-z0-9+/", padded
    UrlSafeUnpadded,  // "A-Za-z0-9-_", no padding
};

std::string encode(std::string_view bytes, Variant variant = Variant::Standard);
std::string encode(std::span<const std::uint8_t> bytes, Variant variant = Variant::Standard);

// The length of the text of `bytes` bytes.
std::size_t encoded_size(std::size_t bytes, Variant variant = Variant::Standard);

// `before`, the standard text of `bytes`, then `after`, built in one buffer:
// an answer that carries a picture's text holds no second copy of it.
std::string encode_within(std::string_view before, std::span<const std::uint8_t> bytes, std::string_view after);

// The bytes `text` encodes, or nothing when it is not a text of `variant`.
std::optional<std::string> decode(std::string_view text, Variant variant = Variant::Standard);

// Why a text is not of the standard form, worded as the page shows it:
// "Invalid symbol {byte}, offset {i}.", "Invalid input length: {symbols}",
// "Invalid last symbol {byte}, offset {i}." or "Invalid padding". A text
// that is not accepted: Invalid.
class DecodeError : public Error {
  public:
    explicit DecodeError(std::string message) : Error(std::move(message), ErrorKind::Invalid) {}
};

// The bytes of a standard, padded text; accepts exactly what decode() does.
// Throws DecodeError naming the first fault.
std::string decode_checked(std::string_view text);

}  // namespace wrenfold::base64
