#pragma once

// The icons that come with the launcher, drawn by the program itself: 16 by
// 16 pixel-art tiles enlarged to 300 by 300 (minecraft.png: 512 by 512);
// the nine ".gif" icons are short looping animations.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace wrenfold::installation {

// The 47 file names, in the order in which they are written.
const std::vector<std::string_view>& builtin_icon_names();

// The file's bytes; none for a name that is not built in.
std::optional<std::vector<std::uint8_t>> builtin_icon_bytes(std::string_view name);

}  // namespace wrenfold::installation
