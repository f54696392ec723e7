/*
 * Checks whether a path names an image that may be shown, then reads it. read_local_image starts
 * with tests on the path text alone, then opens the file and takes its kind, real location, size
 * and bytes from that one descriptor, so all of them concern the same file even if the path is
 * changed meanwhile. The bytes, not the extension, decide the content type. A broken rule throws
 * LocalImageRefused, while a failed open or fstat throws paths::ReadError.
 */
#include "platform/image/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "platform/paths/read_bounded.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"

namespace wrenfold::image {

namespace fs = std::filesystem;

namespace {

// Ignores case. The size test comes first because std::equal reads as many characters of `text` as
// the prefix has, and the casts keep negative chars out of tolower, where they are undefined.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether the text's first element is <svg>, after a byte-order mark, an XML
// declaration, comments and a doctype. A doctype with an internal subset
// (entity declarations) is not taken.
bool is_svg_text(std::string_view s) {
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    // Each turn drops leading space and one declaration, comment or doctype, until something else
    // is in front.
    for (;;) {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        std::string_view end;
        if (s.starts_with("<?xml")) {
            end = "?>";
        } else if (s.starts_with("<!--")) {
            end = "-->";
        } else if (starts_with(s, "<!doctype")) {
            const auto close = s.find('>');
            // An internal subset opens with "[" before the first ">", and that ">" may belong to
            // an entity declaration rather than close the doctype.
            if (close == std::string_view::npos || s.substr(0, close).find('[') != std::string_view::npos)
                return false;
            s.remove_prefix(close + 1);
            continue;
        } else {
            break;
        }
        const auto at = s.find(end);
        if (at == std::string_view::npos) return false;
        s.remove_prefix(at + end.size());
    }
    if (!s.starts_with("<svg") || s.size() < 5) return false;
    // The character after the name must end it, so "<svgx>" and "<svg:svg>" are not taken.
    const char next = s[4];
    return is_space(next) || next == '>' || next == '/';
}

// "Photo.PNG" gives ".png". A file named just ".png" has no extension by std::filesystem's rules
// and gives an empty string.
std::string lower_extension(const fs::path& p) {
    std::string ext = p.extension().native();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// Compares whole components, not characters: "/a/bc/x" is not below "/a/b", though the text begins
// alike. The file must have a component left over, so the root is not below itself.
bool is_below(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a root given with a trailing "/"
        if (f == file.end() || *f != *r) return false;
    }
    return f != file.end();
}

}  // namespace

std::optional<std::string> sniff_image_type(std::span<const std::uint8_t> bytes, bool svg) {
    const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (svg) return is_svg_text(s) ? std::optional<std::string>("image/svg+xml") : std::nullopt;
    if (s.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (s.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (s.starts_with("GIF87a") || s.starts_with("GIF89a")) return "image/gif";
    // Two letters alone are a weak signature, so a minimum length is asked for too.
    if (s.starts_with("BM") && s.size() >= 26) return "image/bmp";
    // Bytes 4 to 7 hold a length that differs from file to file, so they are skipped.
    if (s.size() >= 12 && s.starts_with("RIFF") && s.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

LocalImage read_local_image(const fs::path& path, const std::vector<fs::path>& roots) {
    // Only builds the exception; each caller throws it.
    const auto refuse = [&](std::string_view why) {
        return LocalImageRefused(fmt::format("{}: {}", text::display(path), why));
    };
    if (path.empty() || !path.is_absolute()) throw refuse("not an absolute path");
    for (const auto& part : path)
        if (part == "." || part == "..") throw refuse("the path has a \".\" or \"..\" component");
    const std::string ext = lower_extension(path);
    static constexpr std::array<std::string_view, 7> kExtensions{".png", ".jpg", ".jpeg", ".gif",
                                                                 ".bmp", ".webp", ".svg"};
    if (std::find(kExtensions.begin(), kExtensions.end(), ext) == kExtensions.end())
        throw refuse("not an image file name");

    // Not blocking on a FIFO that someone put there.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) throw paths::ReadError(text::os_error(errno), errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw paths::ReadError(text::os_error(errno), errno);
    // Tested on the open descriptor, so directories, devices and FIFOs are turned away before
    // anything is read.
    if (!S_ISREG(st.st_mode)) throw refuse("not a regular file");

    // Where the opened file really lies, whatever links led to it.
    std::array<char, PATH_MAX + 1> link{};
    const auto fd_path = fmt::format("/proc/self/fd/{}", file.get());
    // readlink adds no terminating zero, so the text is taken by its length `n`.
    const ssize_t n = ::readlink(fd_path.c_str(), link.data(), PATH_MAX);
    if (n <= 0) throw refuse("its location cannot be resolved");
    const fs::path real(std::string(link.data(), static_cast<std::size_t>(n)));
    const bool inside = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
        std::error_code ec;
        // `real` has its links resolved, so each root must be resolved as well or a linked folder
        // would not match. A root that fails to resolve is skipped.
        const auto real_root = fs::canonical(root, ec);
        return !ec && is_below(real, real_root);
    });
    if (!inside) throw refuse("outside the launcher's folders");
    if (static_cast<std::uint64_t>(st.st_size) > kLocalImageLimit) throw refuse("larger than the limit");

    LocalImage image;
    // The limit is given again because the file can grow after fstat.
    image.bytes = paths::read_descriptor_bytes(file.get(), kLocalImageLimit);
    // Only .svg asks for SVG text. A .png holding JPEG bytes passes and is reported as image/jpeg.
    auto type = sniff_image_type(image.bytes, ext == ".svg");
    if (!type) throw refuse("not an image");
    image.content_type = std::move(*type);
    return image;
}

}  // namespace wrenfold::image
