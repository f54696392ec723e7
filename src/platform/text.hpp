#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace wrenfold::text {

// "<system message> (os error N)", the form every message that carries an
// operating-system error ends with.
std::string os_error(int code);
std::string os_error(const std::error_code& ec);

// The text of errno as it is now.
std::string last_os_error();

// A string enclosed in double quotes with quotes, backslashes and control
// characters backslash-escaped (the debug form of paths in log messages).
std::string quoted(std::string_view s);
std::string quoted(const std::filesystem::path& p);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// ASCII case-insensitive equality (header names, schemes, keys).
bool iequals(std::string_view a, std::string_view b);

// The display form of a path: its bytes as UTF-8, invalid sequences as U+FFFD.
std::string display(const std::filesystem::path& p);

}  // namespace wrenfold::text
