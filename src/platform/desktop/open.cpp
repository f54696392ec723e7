#include "platform/desktop/open.hpp"

#include <gio/gio.h>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"

namespace wrenfold::desktop {

namespace {

sync::Guarded<UrlOpener> url_opener;  // empty: the desktop's handler

// The links a page may hand to the desktop: anything else could name a local
// file or program to a handler.
bool link_address(std::string_view url) {
    const auto scheme = [&](std::string_view prefix) {
        return url.size() > prefix.size() && text::iequals(url.substr(0, prefix.size()), prefix);
    };
    return scheme("http://") || scheme("https://") || scheme("mailto:");
}

// GIO falls back to the portal by itself when it runs sandboxed.
void launch(const std::string& uri, const char* none_key) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return;
    log::get("desktop")->warn("nothing opened {}: {}", uri, err ? err->message : "no reason given");
    if (err) g_error_free(err);
    throw Error(none_key, ErrorKind::Unsupported);
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string out = uri;
    g_free(uri);
    g_object_unref(file);
    return out;
}

void open_path(const std::filesystem::path& path) {
    // A file URI: nothing in it can be taken for an option of the handler.
    launch(file_uri(std::filesystem::absolute(path)), "err.noApplication");
}

void open_url(const std::string& url) {
    if (!link_address(url)) throw Error("not a web address", ErrorKind::Invalid);
    const UrlOpener opener = url_opener.copy();
    if (opener) return opener(url);
    launch(url, "err.noBrowser");
}

void set_url_opener(UrlOpener opener) {
    url_opener.replace(std::move(opener));
}

}  // namespace wrenfold::desktop
