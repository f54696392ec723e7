#pragma once

// Paths of the launch: programs on the search path, absolute forms, and the
// Java executable inside a downloaded Mojang runtime.

#include <filesystem>
#include <string>
#include <string_view>

namespace wrenfold::game::util {

// `path` when it names a regular file; else the first PATH directory joined
// with it that does; else `path` unchanged.
std::filesystem::path locate_path(const std::filesystem::path& path);

// `path` made absolute against the current directory lexically ("." dropped,
// ".." removing the component before it, links not resolved), as UTF-8 text;
// the path as given when that cannot be done.
std::string get_full_path(const std::filesystem::path& path);

// base/runtime/<component>/linux/<component>/bin/java (or javac); nothing is
// checked on disk.
std::filesystem::path runtime_bin(const std::filesystem::path& base, std::string_view component, bool compiler);

// Whether `path` is a regular file this process may execute.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace wrenfold::game::util
