#pragma once

// Handing a folder, file or link to the desktop's own application, the way the
// player's desktop would open it.

#include <filesystem>
#include <functional>
#include <string>

namespace wrenfold::desktop {

// Opening goes through GIO: the desktop's own default application for the
// folder's or address's type (no xdg-utils needed), and, where the launcher
// runs sandboxed (Flatpak), the desktop portal's OpenURI. Nothing is waited
// for. When nothing could open it, an Error of kind Unsupported whose text is
// the page's key "err.noApplication" (a path) or "err.noBrowser" (a link);
// GIO's reason is logged.

// Opens a folder or file with the desktop's default application.
void open_path(const std::filesystem::path& path);

// Opens an http, https or mailto address in the user's default browser or
// mail program. Throws an Invalid Error for any other address.
void open_url(const std::string& url);

// The file:// URI of a path, escaped.
std::string file_uri(const std::filesystem::path& path);

// Replaces what open_url starts (tests: a scripted browser); an empty opener
// puts the desktop's default handler back. The opener may throw Error.
using UrlOpener = std::function<void(const std::string& url)>;
void set_url_opener(UrlOpener opener);

}  // namespace wrenfold::desktop
