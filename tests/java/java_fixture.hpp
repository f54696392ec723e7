#pragma once

// Fake Java executables and folder fixtures for the discovery tests.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process/shell.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::java::testing {

// An executable shell script that writes `err` to standard error and `out`
// to standard output, then exits with `code`.
inline void write_fake_java(const std::filesystem::path& at, const std::string& err, const std::string& out = "",
                            int code = 0) {
    wrenfold::testing::write_file(at, "#!/bin/sh\nprintf '%s' " + process::shell_quote(err) + " >&2\nprintf '%s' " +
                                          process::shell_quote(out) + "\nexit " + std::to_string(code) + "\n");
    std::filesystem::permissions(at, std::filesystem::perms(0755));
}

// A typical OpenJDK answer to "-version".
inline std::string openjdk_says(const std::string& version) {
    return "openjdk version \"" + version + "\" 2024-01-16\nOpenJDK Runtime Environment (build " + version +
           ")\nOpenJDK 64-Bit Server VM (build " + version + ", mixed mode)\n";
}

// Works in `dir` while it lives.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    std::filesystem::path saved_;
};

}  // namespace wrenfold::java::testing
