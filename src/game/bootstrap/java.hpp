#pragma once

// What a launch needs to know of a Java executable before it builds the
// command line: its version and architecture, read from "java -version".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "game/util/arch.hpp"

namespace wrenfold::game::bootstrap::java {

// The text between `version "` and the next `"` in a "java -version" output;
// empty when either is missing.
std::string query_java_version(std::string_view output);

// The major Java version of a version text: its leading number when that is
// 2 to 255; else 8 for a text containing "1.8", 7 for "1.7"; else 0.
std::uint8_t get_java_version(std::string_view version);

// One Java executable and what its "-version" output says about it.
struct JavaRuntime {
    std::string path;  // the executable as found on disk or PATH
    std::string version;
    std::uint8_t major = 0;
    bool is_64bit = false;
    util::Arch arch = util::Arch::X86_64;

    // Runs `executable -version` and reads its architecture. Throws
    // ClientBootstrapError AnyError "Failed to initialize Java runtime: ..."
    // when it cannot be started or read.
    static boost::asio::awaitable<JavaRuntime> from_java_path(std::filesystem::path executable);
};

}  // namespace wrenfold::game::bootstrap::java
