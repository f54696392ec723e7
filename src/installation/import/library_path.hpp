#pragma once

// Where a library downloaded from a URL lives under a "libraries" folder. The
// downloader and the launch both ask this, so they always agree.

#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::installation::import::common {

// The path of an http(s) URL without its host, leading "/", query or
// fragment ("https://h/com/x/1.0/x-1.0.jar" gives "com/x/1.0/x-1.0.jar").
// Nothing for another scheme, an empty path, or a path that could leave the
// folder: an empty, "." or ".." segment, a backslash, NUL, or a
// percent-encoded "." or "/".
std::optional<std::string> url_to_library_path(std::string_view url);

}  // namespace wrenfold::installation::import::common
