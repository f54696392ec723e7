#pragma once

// Local image files that the window's own pages may show, as webview asset
// protocols serve them: only files whose real location (every link resolved)
// lies below one of the folders the caller names, only images by both their
// extension and their first bytes, and at most kLocalImageLimit bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace wrenfold::image {

// The largest local image a page is given: 16 MiB.
inline constexpr std::size_t kLocalImageLimit = 16 * 1024 * 1024;

// A file a page may not have; what() says why, for the log. Whatever the
// reason, the path given is not accepted: Invalid.
class LocalImageRefused : public Error {
  public:
    explicit LocalImageRefused(std::string message) : Error(std::move(message), ErrorKind::Invalid) {}
};

struct LocalImage {
    std::vector<std::uint8_t> bytes;
    std::string content_type;  // "image/png", "image/svg+xml" ...
};

// The content type that the first bytes of an image name: PNG, JPEG, GIF,
// BMP and WebP by their signatures; SVG (a text whose first element, after
// an XML declaration, comments and a doctype without internal subset, is
// <svg>) only when `svg` is true. Nothing for anything else.
std::optional<std::string> sniff_image_type(std::span<const std::uint8_t> bytes, bool svg);

// The image at `path` for a page. Refuses an empty or relative path, one
// with a "." or ".." component, anything but a regular file, a file whose
// real location is not below the real location of one of `roots` (roots that
// do not exist are skipped), an extension other than .png .jpg .jpeg .gif
// .bmp .webp .svg (any case), bytes that are not such an image (an .svg must
// be SVG text, any other extension a raster image) and a file larger than
// kLocalImageLimit. The location is checked on the opened file, so a link
// swapped in meanwhile gains nothing. Blocking: call from blocking work.
// Throws LocalImageRefused, or paths::ReadError when reading fails.
LocalImage read_local_image(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

}  // namespace wrenfold::image
