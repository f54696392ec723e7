#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wrenfold::game::bootstrap::java {

// The text between `version "` and the next `"` in a "java -version" output;
// empty when either is missing.
std::string query_java_version(std::string_view output);

// The major Java version of a version text: its leading number when that is
// 2 to 255; else 8 for a text containing "1.8", 7 for "1.7"; else 0.
std::uint8_t get_java_version(std::string_view version);

}  // namespace wrenfold::game::bootstrap::java
