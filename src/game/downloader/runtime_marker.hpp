#pragma once

// The marker that says a Java runtime is whole: runtime/<component>/installed.json,
// written once every file of the component's manifest landed and was made durable.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace wrenfold::game::downloader::runtime_marker {

// Makes the runtime's files under `root` durable, then writes the marker of
// `component` under `base` saying `files` files are in place. Blocking; a
// failure is logged: the runtime is whole, the next launch only checks it again.
void mark_runtime_installed(const std::filesystem::path& base, std::string_view component,
                            const std::filesystem::path& root, std::uint64_t files);

// The marker is there and bin/java is an executable file (two stats).
bool runtime_marked_installed(const std::filesystem::path& base, std::string_view component);

}  // namespace wrenfold::game::downloader::runtime_marker
