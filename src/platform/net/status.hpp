#pragma once

// HTTP status codes as text, for error messages that show what a server
// answered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::net {

// The reason phrase the IANA status code registry gives the code, if any.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// "404 Not Found"; "599 <unknown status code>" for an unregistered code.
std::string status_text(std::uint16_t status);

}  // namespace wrenfold::net
