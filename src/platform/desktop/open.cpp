#include "platform/desktop/open.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "platform/error.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace wrenfold::desktop {

namespace {

void xdg_open(const char* target) {
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(target), nullptr};
    pid_t pid = 0;
    if (const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); rc != 0)
        throw Error(text::os_error(rc));
    // Reap it without making the caller wait for the application.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
}

sync::Guarded<UrlOpener> url_opener;  // empty: xdg-open

bool web_address(std::string_view url) {
    const auto scheme = [&](std::string_view prefix) {
        return url.size() > prefix.size() && text::iequals(url.substr(0, prefix.size()), prefix);
    };
    return scheme("http://") || scheme("https://");
}

}  // namespace

void open_path(const std::filesystem::path& path) {
    // "--" is not understood by xdg-open; a path beginning with "-" is made
    // unambiguous instead.
    const std::filesystem::path target =
        path.native().starts_with('-') ? std::filesystem::path(".") / path : path;
    xdg_open(target.c_str());
}

void open_url(const std::string& url) {
    // Only web addresses: anything else could name a local file or program to
    // the desktop's handler.
    if (!web_address(url)) throw Error("not a web address");
    const UrlOpener opener = url_opener.copy();
    if (opener) return opener(url);
    xdg_open(url.c_str());
}

void set_url_opener(UrlOpener opener) {
    url_opener.replace(std::move(opener));
}

}  // namespace wrenfold::desktop
