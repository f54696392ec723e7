/*
 * Copies media files into the media folder, lists, selects and deletes them there, and describes
 * them by name, kind and loopback URL. The extension alone decides the kind, through one table
 * that adding and listing both consult. The shared state is that folder and the selection in the
 * common configuration, which is read under its lock and changed through change_settings.
 * Selecting and deleting pass the given name through checked_media_name before joining it to the
 * folder path, and the records handed back are built by main_media_entry, which needs the video
 * server's port.
 */
#include "main/main_media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <locale>

#include "config/common_config.hpp"
#include "config/settings_save.hpp"
#include "main/video_server.hpp"
#include "platform/desktop/open.hpp"
#include "platform/error_subject.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace wrenfold::main {

namespace fs = std::filesystem;
using config::common_config::COMMON_CONFIG;
using config::common_config::CommonConfiguration;

namespace {

// Keys are lower case and without the dot, because lookups compare an already lowered extension
// byte for byte.
constexpr std::pair<std::string_view, std::string_view> kMediaKinds[] = {
    {"mp4", "video"}, {"m4v", "video"}, {"webm", "video"}, {"gif", "image"},
    {"png", "image"}, {"jpg", "image"}, {"jpeg", "image"}, {"webp", "image"},
};

using text::ascii_lower;

// The extension of a name as a path, or nothing (none, or not UTF-8).
std::optional<std::string> extension_of(const fs::path& p) {
    std::string ext = p.filename().extension().native();
    // A size below 2 covers both no extension and a bare dot: "clip." yields ".", while ".png"
    // counts as a stem with no extension.
    if (ext.size() < 2 || !text::is_valid_utf8(ext)) return std::nullopt;
    return ext.substr(1);
}

// The returned view points into the static table, so it may outlive the argument.
std::optional<std::string_view> kind_of_extension(const std::string& lowered) {
    for (const auto& [ext, kind] : kMediaKinds)
        if (ext == lowered) return kind;
    return std::nullopt;
}

// The stem with only letters, digits (in the Unicode sense), spaces, "-" and
// "_" kept, trimmed; "media" when nothing is left.
std::string clean_base_name(const fs::path& path) {
    const std::string stem = path.filename().stem().native();
    if (stem.empty() || !text::is_valid_utf8(stem)) return "media";
    // Built once and shared by later calls; the classic locale stands in when "C.UTF-8" cannot be
    // loaded.
    static const std::locale utf8 = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::exception&) {
            return std::locale::classic();
        }
    }();
    std::mbstate_t state{};
    const auto& codec = std::use_facet<std::codecvt<wchar_t, char, std::mbstate_t>>(utf8);
    // A code point takes at least one byte, so the byte count is room enough; the resize below
    // cuts the rest.
    std::wstring wide(stem.size(), L'\0');
    const char* from_next = nullptr;
    wchar_t* to_next = nullptr;
    codec.in(state, stem.data(), stem.data() + stem.size(), from_next, wide.data(), wide.data() + wide.size(),
             to_next);
    wide.resize(static_cast<std::size_t>(to_next - wide.data()));

    std::string out;
    std::size_t offset = 0;  // walk the UTF-8 bytes alongside the code points
    for (const wchar_t wc : wide) {
        // The lead byte gives the length of the sequence: "é" is C3 A9, so C3 means 2 bytes. This
        // relies on the UTF-8 check above, and offset must advance for dropped characters too, or
        // later ones would be copied from the wrong place.
        std::size_t len = 1;
        const auto b = static_cast<unsigned char>(stem[offset]);
        if (b >= 0xF0)
            len = 4;
        else if (b >= 0xE0)
            len = 3;
        else if (b >= 0xC0)
            len = 2;
        if (std::isalnum(wc, utf8) || wc == L' ' || wc == L'-' || wc == L'_') out.append(stem, offset, len);
        offset += len;
    }
    // Trimming comes after the filtering, since a dropped character can expose a space: "  My
    // clip! .mp4" becomes "  My clip " and then "My clip".
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return "media";
    out = out.substr(first, out.find_last_not_of(' ') - first + 1);
    return out;
}

// Creates the destination afresh, never through an existing name or link.
std::pair<std::string, int> create_free_name(const fs::path& dir, const std::string& base,
                                             const std::string& ext) {
    // For "clip" and "mp4" the names tried are "clip.mp4", "clip (1).mp4", "clip (2).mp4" and so
    // on. O_EXCL makes the test and the creation one step, so two adds at the same time cannot get
    // the same file. The caller owns the returned descriptor.
    for (unsigned n = 0;; ++n) {
        const std::string name =
            n == 0 ? fmt::format("{}.{}", base, ext) : fmt::format("{} ({}).{}", base, n, ext);
        const int fd =
            ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return {name, fd};
        // Saved at once, because building the path for the error could overwrite errno.
        const int code = errno;
        if (code != EEXIST || n > 100000) throw os_failure("Failed to copy the media file to", dir / name, code);
    }
}

// Copies from the current position to end of file and leaves both descriptors open for the caller
// to close.
void copy_fd(int from, const fs::path& source, int to, const fs::path& target) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_failure("Failed to read the media file", source, errno);
        }
        // write may take less than it was given: of 65536 bytes read it may accept 40000, and the
        // next pass sends the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throw os_failure("Failed to copy the media file to", target, errno);
            }
            done += w;
        }
    }
}

void create_media_dir() {
    std::error_code ec;
    const fs::path dir = CommonConfiguration::media_dir();
    // A folder that already exists is no error here, so this can run before every use.
    fs::create_directories(dir, ec);
    if (ec) throw os_failure("Failed to create the media folder", dir, ec);
}

// A missing file or a failed lookup counts as not regular instead of throwing; a symbolic link is
// judged by its target.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

// Case does not matter: "Clip.MP4" gives "video". The file itself is not opened.
std::optional<std::string> main_media_kind(std::string_view name) {
    const auto ext = extension_of(fs::path(std::string(name)));
    if (!ext) return std::nullopt;
    if (auto kind = kind_of_extension(ascii_lower(*ext))) return std::string(*kind);
    return std::nullopt;
}

std::string checked_media_name(std::string_view name) {
    if (!config::common_config::is_valid_media_name(name)) throw Error("invalid media name", ErrorKind::Invalid);
    return std::string(name);
}

MainMedia main_media_entry(std::string_view name) {
    auto kind = main_media_kind(name);
    if (!kind) throw Error("unsupported media type", ErrorKind::Unsupported);
    const auto port = video_server_port();
    if (!port) throw Error("video server failed to start");
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // The time in the query makes the URL differ between calls made at different milliseconds,
    // even for the same name. A clock set before 1970 counts as 0.
    const auto ms =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    return {std::string(name),
            fmt::format("http://127.0.0.1:{}/media/{}?v={}", *port, text::percent_encode(name), ms),
            std::move(*kind)};
}

// Adding leaves the selection as it is. The extension is checked before the folder is created, so
// a refused type changes nothing on disk.
MainMedia add_main_media(const std::string& path_text) {
    const fs::path path(path_text);
    const auto ext = extension_of(path);
    if (!ext) throw Error("file has no extension", ErrorKind::Invalid);
    const std::string lowered = ascii_lower(*ext);
    if (!kind_of_extension(lowered)) throw Error("unsupported media type: " + lowered, ErrorKind::Unsupported);
    const std::string base = clean_base_name(path);
    create_media_dir();

    // Opened before a destination name is taken, so an unreadable source leaves no empty file in
    // the folder.
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) throw os_failure("Failed to read the media file", path, errno);
    const fs::path dir = CommonConfiguration::media_dir();
    std::string name;
    int dest = -1;
    try {
        // Both variables are set together or, if this throws, keep their empty name and -1, which
        // is how the handler below knows whether there is a file to remove.
        std::tie(name, dest) = create_free_name(dir, base, lowered);
        copy_fd(source, path, dest, dir / name);
        // close can report a write error that write did not, so its result counts as part of the
        // copy. The exchange sets dest to -1 first, so that the handler does not close the same
        // descriptor twice.
        if (::close(std::exchange(dest, -1)) != 0) throw os_failure("Failed to copy the media file to", dir / name, errno);
    } catch (...) {
        ::close(source);
        if (dest >= 0) ::close(dest);
        // A partial copy is not left behind under a media name.
        if (!name.empty()) ::unlink((dir / name).c_str());
        throw;
    }
    ::close(source);
    return main_media_entry(name);
}

std::optional<MainMedia> get_main_media() {
    // Gives nothing when no media is selected.
    const auto path = COMMON_CONFIG->lock()->main_media_path();
    if (!path) return std::nullopt;
    const std::string name = path->filename().native();
    if (!text::is_valid_utf8(name)) return std::nullopt;
    return main_media_entry(name);
}

std::vector<MainMedia> list_main_media() {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(CommonConfiguration::media_dir(), ec);
    // A folder that cannot be opened, such as one not created yet, gives an empty list and no
    // error.
    if (ec) return {};
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().native();
        if (!text::is_valid_utf8(name) || !is_regular(entry.path()) || !main_media_kind(name)) continue;
        names.push_back(name);
    }
    // Directory order is unspecified, so the names are sorted by byte value: "B.png" comes before
    // "a.png".
    std::sort(names.begin(), names.end());
    std::vector<MainMedia> out;
    for (const auto& n : names) out.push_back(main_media_entry(n));
    return out;
}

MainMedia select_main_media(const std::string& raw) {
    const std::string name = checked_media_name(raw);
    // Checked before the settings change, so that a name without a file is not saved as the
    // selection.
    if (!is_regular(CommonConfiguration::media_dir() / name)) throw Error("media file not found");
    config::common_config::change_settings([&name](CommonConfiguration& settings) { settings.main_media = name; });
    return main_media_entry(name);
}

// Drops the selection only; the file stays in the folder.
void clear_main_media() {
    config::common_config::change_settings([](CommonConfiguration& settings) { settings.main_media.reset(); });
}

void delete_main_media(const std::string& raw) {
    const std::string name = checked_media_name(raw);
    const fs::path path = CommonConfiguration::media_dir() / name;
    // The selection is let go on disk first: a refused save then answers
    // with the file still there, never with it gone and still selected.
    if (COMMON_CONFIG->lock()->main_media == name)
        config::common_config::change_settings([&name](CommonConfiguration& settings) {
            // Tested again inside the change, because the lock taken for the outer test is gone by
            // now and another thread may have selected a different file.
            if (settings.main_media == name) settings.main_media.reset();
        });
    // A file that is already gone is not an error, so deleting the same name twice succeeds.
    if (is_regular(path) && ::unlink(path.c_str()) != 0)
        throw os_failure("Failed to delete the media file", path, errno);
}

void open_main_media_dir() {
    // Created first so that there is a folder to open even before any media was added.
    create_media_dir();
    desktop::open_path(CommonConfiguration::media_dir());
}

void open_game_path() {
    const fs::path dir = COMMON_CONFIG->lock()->get_installation_dir();
    const auto log = log::get("Wrenfold");
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Unlike the media folder, a failure here is logged and not thrown, and the open is still
    // attempted.
    if (ec)
        log->error("Failed to create the installations directory {}: {}", text::quoted(dir),
                   text::os_error(ec));
    desktop::open_path(dir);
}

// Every one of these reads or writes files (media, settings), so all run on
// the blocking pool.
void register_media_commands(ipc::CommandTable& t) {
    t.blocking("add_main_media", &add_main_media, ipc::Arg<std::string>{"path"});
    t.blocking("get_main_media", &get_main_media);
    t.blocking("list_main_media", &list_main_media);
    t.blocking("select_main_media", &select_main_media, ipc::Arg<std::string>{"name"});
    t.blocking("clear_main_media", &clear_main_media);
    t.blocking("delete_main_media", &delete_main_media, ipc::Arg<std::string>{"name"});
    t.blocking("open_main_media_dir", &open_main_media_dir);
    // Opens the installation folder, not media, but belongs on the same pool because it may create
    // that folder first.
    t.blocking("open_game_path", &open_game_path);
}

}  // namespace wrenfold::main
