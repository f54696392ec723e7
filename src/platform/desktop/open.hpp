#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace wrenfold::desktop {

// Opens a folder or file with the desktop's default application
// ("xdg-open", started without a shell and not waited for). Throws
// wrenfold::Error with the system's text when it cannot be started.
void open_path(const std::filesystem::path& path);

// Opens an http or https address in the user's default browser, the same way.
// Throws wrenfold::Error for any other address, or with the system's text when
// the browser cannot be started.
void open_url(const std::string& url);

// Replaces what open_url starts (tests: a scripted browser); an empty opener
// puts the desktop's default handler back. The opener may throw Error.
using UrlOpener = std::function<void(const std::string& url)>;
void set_url_opener(UrlOpener opener);

}  // namespace wrenfold::desktop
