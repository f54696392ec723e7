#pragma once

// Where Java installations are looked for: the candidate executables of one
// scan, before any of them is run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::java::discovery {

// The places a search looks in. The launcher searches those of this machine;
// a test points them at folders of its own.
struct SearchRoots {
    // Every entry of these is a JDK folder.
    std::vector<std::filesystem::path> jdk_dirs = {};
    // Only entries named "openjdk…", "openj9…" or "java…" are JDK folders.
    std::vector<std::filesystem::path> prefixed_dirs = {};
    // Empty when the user's home directory is unknown: then nothing below it
    // is searched, whatever the variables say.
    std::filesystem::path home = {};
    // The environment values; nothing when unset or not UTF-8.
    std::optional<std::string> sdkman_dir = {};
    std::optional<std::string> asdf_data_dir = {};
    std::optional<std::string> gradle_user_home = {};
    std::optional<std::string> path = {};
    std::optional<std::string> java_home = {};

    // The fixed folders of Linux distributions and JDK managers, the user's
    // home and the process environment as they are now.
    static SearchRoots of_this_machine();
};

// Appends E/bin/java and E/jre/bin/java.
void scan_java_dir_single(std::vector<std::filesystem::path>& candidates, const std::filesystem::path& entry);

// scan_java_dir_single for every entry of `dir`, one level deep, in listing
// order; a folder that cannot be listed adds nothing.
void scan_java_dir(std::vector<std::filesystem::path>& candidates, const std::filesystem::path& dir);

// The Java executables found under `roots`, each once (the first path that
// reaches a file stays, as found), in search order. Blocking; never fails.
std::vector<std::filesystem::path> find_java_candidates(const SearchRoots& roots);
std::vector<std::filesystem::path> find_java_candidates();

}  // namespace wrenfold::java::discovery
