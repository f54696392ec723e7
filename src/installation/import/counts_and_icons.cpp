// The content counts and icons of an instance of another launcher, and the
// reasons an instance cannot be read.

#include "installation/import/common.hpp"
#include "installation/import/steps.hpp"
#include "platform/base64/base64.hpp"
#include "platform/unicode/unicode.hpp"

namespace wrenfold::installation::import::common {

namespace fs = std::filesystem;

namespace {

// One MiB, 1,048,576 bytes: a file of just this size still passes. As base64 it grows by a third,
// to about 1.4 million characters.
constexpr std::uintmax_t kMaxIconBytes = 1024 * 1024;

using text::ascii_lower;

// The lower-cased extension without its dot; none without one or when it is not UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
    const std::string ext = path.extension().string();
    // An extension of size 1 is a bare dot, as in "icon.". "Logo.PNG" gives ".PNG" and then "png",
    // while ".png" is a name without an extension and gives none.
    if (ext.size() < 2 || !text::is_valid_utf8(ext)) return std::nullopt;
    return ascii_lower(ext.substr(1));
}

// Regular files (following links) of a folder that `wanted` accepts; 0 when
// it cannot be listed.
template <class Pred>
std::uint32_t count_entries(const fs::path& folder, Pred wanted) {
    std::uint32_t n = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // At kMaxCount the number stays put instead of growing further. A listing that fails
        // midway keeps what was counted so far.
        if (wanted(*it) && n < kMaxCount) ++n;
    }
    return n;
}

}  // namespace

// Names are lower-cased before the comparison, so both suffixes must be given in lower case:
// "Sodium.JAR.disabled" matches ".jar.disabled". A file counts once even if both suffixes fit.
std::uint32_t count_content_in_dir(const fs::path& folder, std::string_view suffix, std::string_view other_suffix) {
    return count_entries(folder, [&](const fs::directory_entry& e) {
        std::error_code ec;
        if (!e.is_regular_file(ec)) return false;
        const std::string name = unicode::to_lower(text::display(e.path().filename()));
        return name.ends_with(suffix) || name.ends_with(other_suffix);
    });
}

// Without a game folder the counts keep the values they had. A missing subfolder counts as 0, and
// a world is a folder in "saves", whatever it holds.
void ExternalInstance::fill_content_counts(const std::optional<fs::path>& game_dir) {
    if (!game_dir) return;
    mod_count = count_content_in_dir(*game_dir / "mods", ".jar", ".jar.disabled");
    resourcepack_count = count_content_in_dir(*game_dir / "resourcepacks", ".zip", ".zip.disabled");
    shaderpack_count = count_content_in_dir(*game_dir / "shaderpacks", ".zip", ".zip.disabled");
    world_count = count_entries(*game_dir / "saves", [](const fs::directory_entry& e) {
        std::error_code ec;
        return e.is_directory(ec);
    });
}

// The extension alone chooses the MIME type; the content is not examined.
std::optional<std::string> icon_to_data_url(const fs::path& path) {
    const auto ext = extension_of(path);
    if (!ext) return std::nullopt;
    std::string_view mime;
    if (*ext == "png")
        mime = "image/png";
    else if (*ext == "jpg" || *ext == "jpeg")
        mime = "image/jpeg";
    else if (*ext == "webp")
        mime = "image/webp";
    else if (*ext == "svg")
        mime = "image/svg+xml";
    else if (*ext == "ico")
        mime = "image/x-icon";
    else
        return std::nullopt;
    // An icon file comes from another program or an archive: a huge one
    // would be held in every listing and installation record.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxIconBytes) return std::nullopt;
    // The limit is passed again because the file can change after its size was taken.
    const auto bytes = paths::try_read_file(path, kMaxIconBytes);
    if (!bytes) return std::nullopt;
    return fmt::format("data:{};base64,{}", mime, base64::encode(*bytes));
}

// Directory order is unspecified, so among several images no particular one wins. One that is too
// large or cannot be read is passed over for the next.
std::optional<std::string> first_image_in_dir(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        if (!it->is_regular_file(kind_ec)) continue;
        const auto ext = extension_of(it->path());
        if (!ext || (*ext != "png" && *ext != "jpg" && *ext != "jpeg" && *ext != "webp")) continue;
        if (auto url = icon_to_data_url(it->path())) return url;
    }
    return std::nullopt;
}

// The first '|' divides key from file name, so one inside the name is replaced: "a|b.json" is
// written as "a¦b.json" after the key.
std::string unreadable::reason(std::string_view key, std::string_view file) {
    std::string out(key);
    out += '|';
    for (const char c : file) {
        if (c == '|')
            out += "\xC2\xA6";  // ¦
        else
            out += c;
    }
    return out;
}

std::string unreadable::reason(std::string_view key) {
    return std::string(key);
}
}  // namespace wrenfold::installation::import::common
