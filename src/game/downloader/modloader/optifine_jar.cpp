#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "config/origins.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/loader_util.hpp"
#include "game/downloader/modloader/optifine_downloader.hpp"
#include "game/downloader/service.hpp"
#include "game/downloader/write_file.hpp"
#include "platform/log.hpp"
#include "platform/net/status.hpp"
#include "platform/net/url.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/zip/reader.hpp"
#include "util/http/client.hpp"
#include "util/http/credentials.hpp"
#include "util/http/pastebin.hpp"

namespace wrenfold::game::downloader::modloader::optifine_downloader {

namespace fs = std::filesystem;
using error::ClientDownloaderError;

namespace {

auto logger() { return optifine_logger(); }

// The site's origin, refused before any connection when it is plain http to
// another machine: the site publishes no checksum, so only the connection
// vouches for the jar.
std::string site_origin() {
    const std::string origin = config::origins::require("optifine_site");
    std::string scheme;
    try {
        scheme = net::Url::parse(origin).scheme();
    } catch (const std::exception& e) {
        fail(fmt::format("Invalid OptiFine site address {}: {}", text::quoted(std::string_view(origin)), e.what()));
    }
    if (scheme != "https" && !wrenfold::util::http::credentials_safe_for(origin))
        fail(fmt::format("Refusing to download OptiFine over plain http from {}", net::redact_url(origin)));
    return origin;
}

std::string site_host() {
    try {
        return net::Url::parse(config::origins::require("optifine_site")).host();
    } catch (const std::exception&) {
        return "the OptiFine site";
    }
}

std::string site_url(const std::string& origin, std::string_view path, std::string_view file_name) {
    return fmt::format("{}{}{}", origin, path, text::percent_encode(file_name));
}

// Each cookie the page set, as "name=value", joined the way a browser sends them.
std::string cookie_text(const net::Headers& headers) {
    std::string out;
    bool first = true;
    for (std::string_view value : headers.get_all("set-cookie")) {
        const bool visible = std::ranges::all_of(value, [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return (b >= 0x20 && b <= 0x7E) || b == '\t';
        });
        if (!visible) continue;
        if (!first) out += "; ";
        out += value.substr(0, value.find(';'));
        first = false;
    }
    return out;
}

// The link of the page, from "downloadx?f=" to the first character that ends
// an attribute value or a word.
std::optional<std::string> scraped_link(std::string_view page) {
    const std::size_t start = page.find("downloadx?f=");
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t end = page.find_first_of(" \"'<", start);
    const std::string_view raw = page.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Copied piece by piece: g++ 12 takes an in-place replace for an overlapping copy.
    std::string link;
    for (std::size_t i = 0; i < raw.size();) {
        const bool entity = raw.substr(i).starts_with("&amp;");
        link += raw[i];
        i += entity ? 5 : 1;
    }
    return link;
}

std::string first_characters(std::string_view utf8, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < utf8.size() && n < count; ++n) {
        const auto [_, length] = text::decode_utf8_at(utf8, i);
        i += length == 0 ? 1 : length;
    }
    return std::string(utf8.substr(0, i));
}

net::Request browser_get(std::string url) {
    net::Request request;
    request.url = std::move(url);
    request.headers.push_back({"User-Agent", std::string(kBrowserUserAgent)});
    return request;
}

struct Fetched {
    std::uint16_t status = 0;
    net::Headers headers;
    std::string body;
};

// Sends `request` and reads its body; the two texts lead the failures.

boost::asio::awaitable<Fetched> fetch(net::Request request, std::string_view request_failed,
                                      std::string_view read_failed) {
    const auto client = wrenfold::util::http::get_http_client();
    const auto timeout = wrenfold::util::http::configured_timeout();
    std::optional<net::StreamedResponse> response;
    try {
        response = co_await wrenfold::util::http::open_within(client, std::move(request), timeout);
    } catch (const std::exception& e) {
        fail(fmt::format("{}{}", request_failed, e.what()), classify(e));
    }
    if (!response) fail(fmt::format("{}the request timed out", request_failed), {ErrorKind::Timeout, 0});
    Fetched out{response->status, std::move(response->headers), {}};
    try {
        out.body = co_await response->body.read_all();
    } catch (const std::exception& e) {
        fail(fmt::format("{}{}", read_failed, e.what()), classify(e));
    }
    co_return out;
}

}  // namespace

boost::asio::awaitable<bool> validate_jar_file(fs::path path) {
    const auto check = [path = std::move(path)] {
        try {
            return zip::Archive::open(path).find(kInstallerEntry).has_value();
        } catch (const std::exception&) {
            return false;
        }
    };
    try {
        co_return co_await runtime::spawn_blocking(check);
    } catch (const std::exception&) {
        co_return false;
    }
}

std::optional<std::string> missing_build_error(std::string_view file_name, std::string_view body) {
    if (body.size() >= 2 && body.starts_with("PK")) return std::nullopt;
    const std::string reply = text::lossy_utf8(body);
    return fmt::format("OptiFine build {} is no longer available on {} (server replied: {})", file_name, site_host(),
                       first_characters(unicode::trim(reply), 120));
}

boost::asio::awaitable<void> download_optifine_via_adpage(std::string file_name, fs::path destination) {
    const std::string origin = site_origin();
    const std::string ad_page = site_url(origin, "/adloadx?f=", file_name);
    logger()->info("OptiFine: fetching ad page: {}", ad_page);
    // The page's own status is not judged: the site answers errors with the link too.
    const Fetched page = co_await fetch(browser_get(ad_page), "OptiFine ad page request failed: ",
                                        "Failed to read OptiFine ad page: ");
    const std::string cookies = cookie_text(page.headers);
    const std::string page_text = wrenfold::util::http::decode_body_text(page.body, page.headers.get("content-type"));
    const auto link = scraped_link(page_text);
    if (!link)
        fail("Failed to find download link on OptiFine ad page", {ErrorKind::Unreadable, 0, site_host()});

    const std::string real = origin + "/" + *link;
    // The link is a path on the site, never a way to another host.
    try {
        if (net::Url::parse(real).origin() != net::Url::parse(origin).origin()) throw std::runtime_error("other origin");
    } catch (const std::exception&) {
        fail(fmt::format("OptiFine download request failed: the link {} leaves the OptiFine site",
                         text::quoted(std::string_view(*link))));
    }
    logger()->info("OptiFine: downloading from: {}", real);
    net::Request request = browser_get(real);
    request.headers.push_back({"Referer", ad_page});
    if (!cookies.empty()) request.headers.push_back({"Cookie", cookies});
    const Fetched jar =
        co_await fetch(std::move(request), "OptiFine download request failed: ", "Failed to read OptiFine download: ");
    if (jar.status < 200 || jar.status > 299)
        fail(fmt::format("OptiFine download failed with status: {}", net::status_text(jar.status)),
             {ErrorKind::Http, jar.status, site_host()}, file_name);
    logger()->info("OptiFine: downloaded {} bytes", jar.body.size());
    // The site answers a build it took down with a page instead of the jar.
    if (auto missing = missing_build_error(file_name, jar.body))
        fail(std::move(*missing), {ErrorKind::Missing, 0, site_host()}, file_name);

    const std::string& body = jar.body;
    const auto store = [&] {
        write_file(destination, body);
    };
    co_await runtime::spawn_blocking(store);
    if (!co_await validate_jar_file(destination)) {
        std::error_code ec;
        fs::remove(destination, ec);
        fail("Failed to download OptiFine: downloaded file is not a valid JAR archive",
             {ErrorKind::Damaged, 0}, file_name);
    }
}

boost::asio::awaitable<void> download_optifine_jar(SharedReporter reporter, std::string file_name,
                                                   fs::path destination) {
    const std::string direct = site_url(site_origin(), "/download?f=", file_name);
    logger()->info("OptiFine: trying direct download: {}", direct);
    // The batch downloader keeps a file it finds with an unknown size, and
    // whatever is here did not pass as a jar.
    const auto clear = [&destination] {
        std::error_code ec;
        fs::remove(destination, ec);
    };
    co_await runtime::spawn_blocking(clear);
    try {
        service::DownloaderService downloads;
        downloads.items.push_back(service::DownloadData{direct, destination, {}, 0});
        co_await downloads.run(reporter);
    } catch (const std::exception& e) {
        logger()->debug("OptiFine direct download failed: {}", e.what());
    }
    if (co_await validate_jar_file(destination)) co_return;
    logger()->warn("OptiFine direct download returned invalid file, trying ad-page fallback...");
    co_await download_optifine_via_adpage(std::move(file_name), std::move(destination));
}

}  // namespace wrenfold::game::downloader::modloader::optifine_downloader
