#pragma once

// The machine's stable hardware id: lower-case hexadecimal of
// HMAC-SHA-256 over "<machine id>|<logical processors>", keyed with the
// build's hardware-id key. The backend knows devices by this text, so its
// form must not change. Never logged.

#include <optional>
#include <string>

#include "platform/error.hpp"

namespace wrenfold::analytics::hwid {

// "failed to build HWID: <why>": a build without the key is NotConfigured,
// a machine that does not tell what the id is made of File.
class HwidError : public Error {
  public:
    explicit HwidError(const std::string& why, ErrorKind kind = ErrorKind::File);
};

// Whether this build (or a test) has a hardware-id key.
bool has_key();

// The hardware id of the machine of system_source(). Blocking (reads two
// small files). Throws HwidError.
std::string build_hwid();

// Tests: replaces the build's key; nothing puts the build's key back.
void replace_key(std::optional<std::string> key);

}  // namespace wrenfold::analytics::hwid
