/*
 * Serves news pages and their pictures from the content backend to the command table. A page
 * request goes from query to URL, through a timed GET and JSON parsing, to flat items whose image
 * links are made absolute. A picture request first tries the disk cache, keyed by a hash of the
 * URL; a miss downloads it with a host check at every hop and a size limit, then stores it.
 * Timeouts travel inside as empty optionals and become Timeout errors in the outermost coroutines.
 * Cache trouble never fails a picture that was fetched.
 */
#include "api/news_repository/news_repository.hpp"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "platform/error.hpp"
#include "platform/fnv.hpp"
#include "platform/log.hpp"
#include "platform/net/status.hpp"
#include "platform/net/url.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/read_bounded.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/text.hpp"
#include "util/http/api_error.hpp"
#include "util/http/client.hpp"

#ifndef WRENFOLD_NEWS_IMAGE_HOSTS
#define WRENFOLD_NEWS_IMAGE_HOSTS ""
#endif

namespace wrenfold::api::news_repository {
namespace {

namespace fs = std::filesystem;
namespace net = wrenfold::net;
template <class T>
using awaitable = boost::asio::awaitable<T>;

constexpr std::size_t kHeadBytes = 400;
// Hops count from 0, so ten redirects are followed and at most eleven requests are sent; a
// redirect on the last one is reported as an HTTP error.
constexpr int kMaxRedirects = 10;

auto logger() {
    return log::get("api::news_repository");
}

// The cut is made by bytes and may split a multi-byte character, hence the lossy conversion before
// the text reaches the log.
std::string head(std::string_view body) {
    return text::lossy_utf8(body.substr(0, kHeadBytes));
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += text::quoted(std::string_view(items[i]));
    }
    return out + "]";
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::iequals(s.substr(0, prefix.size()), prefix);
}

std::string timed_out(std::chrono::nanoseconds timeout) {
    return fmt::format("Request timed out after {}", util::http::duration_text(timeout));
}

// The build's extra image hosts, lower case.
const std::vector<std::string>& extra_image_hosts() {
    // Parsed once, on first use. A list such as " A.org, ,b.org" yields "a.org" and "b.org":
    // spaces around an item are trimmed and blank items dropped.
    static const std::vector<std::string> hosts = [] {
        std::vector<std::string> out;
        std::string_view list = WRENFOLD_NEWS_IMAGE_HOSTS;
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            // Without a further comma the list becomes empty, which ends the loop after this last
            // item.
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
            while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
            if (item.empty()) continue;
            std::string host(item);
            for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.push_back(std::move(host));
        }
        return out;
    }();
    return hosts;
}

// Throws Invalid for a host that may not serve images. It has to run before a request goes to that
// URL.
void check_image_host(const net::Url& url) {
    if (!image_host_allowed(url.host())) throw Error(fmt::format("news image host not allowed: {}", url.host()), ErrorKind::Invalid);
}

// A cached file larger than any image we store is no image of ours: a miss.
std::optional<std::vector<std::uint8_t>> read_cached(const fs::path& file) {
    try {
        return paths::read_file_bytes(file, kMaxNewsImageBytes);
    } catch (const paths::ReadError&) {
        return std::nullopt;
    }
}

// Through a temporary file of this call's own and a rename, so that a reader
// sees a whole image or none, also when two calls store the same URL.
void store_cached(const fs::path& file, std::string_view bytes) {
    std::error_code ec;
    // The error code keeps this call from throwing; its result is not looked at, since the cache
    // is only a shortcut and the write below is still tried.
    fs::create_directories(file.parent_path(), ec);
    (void)paths::write_atomically(file, bytes, paths::unique_temp_beside(file), 0644);
}

// Follows redirects itself so that every hop is checked against the hosts
// that may serve images.
// `timeout` bounds the wait for each head and each silence of the body, not
// the whole picture: over a slow link a big one takes longer while it comes.
awaitable<std::optional<std::vector<std::uint8_t>>> fetch_image(std::string url, std::chrono::nanoseconds timeout) {
    const net::Client client = util::http::build_oauth_http_client();
    net::Url target = net::Url::parse(url);
    // The first URL comes from the caller, so it is checked like any redirect target.
    check_image_host(target);
    for (int hop = 0;; ++hop) {
        net::Request request;
        request.url = target.text();
        auto opened = co_await util::http::open_within(client, std::move(request), timeout);
        // An empty result means that the head did not arrive in time; the caller turns it into a
        // Timeout error. Other failures leave as exceptions.
        if (!opened) co_return std::nullopt;
        net::StreamedResponse& response = *opened;
        const std::uint16_t status = response.status;
        // 304 is no redirect to follow. It, a redirect without a Location and one past the limit
        // fall through to the status check below, which throws.
        if (status >= 300 && status < 400 && status != 304 && hop < kMaxRedirects) {
            if (const auto location = response.headers.get("Location")) {
                // Location may be relative, so it is resolved against the current URL, not the
                // first one. The check must come before the loop sends the next request.
                target = target.resolve(*location);
                check_image_host(target);
                continue;
            }
        }
        if (status < 200 || status > 299) throw Error(fmt::format("HTTP {}", net::status_text(status)), ErrorKind::Http, static_cast<std::uint16_t>(status));
        // An announced length over the limit is refused before any of the body is read. The header
        // may be absent, so the loop below counts the received bytes as well.
        if (const auto announced = response.content_length(); announced && *announced > kMaxNewsImageBytes)
            throw Error(fmt::format("news image larger than {} bytes", kMaxNewsImageBytes));
        // Gathered in the answer's own type: no copy at the end.
        std::vector<std::uint8_t> body;
        for (;;) {
            std::string piece;
            try {
                piece = co_await response.body.next();
            } catch (const net::Error& e) {
                // A silence in the body is reported just like a late head, and the part received
                // so far is discarded.
                if (e.timed_out()) co_return std::nullopt;
                throw;
            }
            // An empty piece marks the end of the body.
            if (piece.empty()) break;
            // Tested before appending, so the buffer never grows past the limit; a body of exactly
            // the limit is accepted.
            if (body.size() + piece.size() > kMaxNewsImageBytes)
                throw Error(fmt::format("news image larger than {} bytes", kMaxNewsImageBytes));
            body.insert(body.end(), piece.begin(), piece.end());
        }
        co_return body;
    }
}

}  // namespace

std::string cms_base() {
    return wrenfold::config::origins::require("backend_content");
}

// Absolute links are returned unchanged, and others are joined to the backend base with a single
// slash: a base ending in "/" and "/uploads/a.png" do not produce a double one. An empty link
// means no image. Hosts are not checked here but when the picture is downloaded.
std::optional<std::string> build_image_url(std::string_view url) {
    if (url.empty()) return std::nullopt;
    if (starts_with_ascii_ci(url, "http://") || starts_with_ascii_ci(url, "https://")) return std::string(url);
    std::string base = cms_base();
    while (!base.empty() && base.back() == '/') base.pop_back();
    while (!url.empty() && url.front() == '/') url.remove_prefix(1);
    return base + "/" + std::string(url);
}

// Without categories all posts are queried; with "a" and "b" the path ends in "categories/a,b".
// Each name is encoded on its own, so that the separating commas stay literal.
std::string news_url(const NewsQuery& q) {
    std::string url = cms_base();
    if (q.categories.empty()) {
        url += "/api/posts";
    } else {
        url += "/api/post/categories/";
        for (std::size_t i = 0; i < q.categories.size(); ++i) {
            if (i) url += ',';
            url += text::percent_encode(q.categories[i]);
        }
    }
    net::Pairs pairs{{"locale", q.locale},
                     {"populate", "page,thumbnail"},
                     {"pagination[pageSize]", std::to_string(q.page_size)},
                     {"pagination[page]", std::to_string(q.page)},
                     {"sort", "creationDate:desc"}};
    // A blank search leaves the filter out instead of matching titles against white space; any
    // other text is sent untrimmed.
    if (!text::is_blank(q.search)) pairs.emplace_back("filters[page][title][$containsi]", q.search);
    return url + "?" + net::form_urlencode(pairs);
}

// Optional parts of the answer that are absent leave the defaults in place, so a post without page
// content or a thumbnail is still listed.
NewsPage to_news_page(const StrapiResponse& response) {
    NewsPage page;
    if (response.meta && response.meta->pagination) {
        page.page = response.meta->pagination->page;
        page.page_count = response.meta->pagination->page_count;
        page.total = response.meta->pagination->total;
    }
    page.items.reserve(response.data.size());
    for (const auto& post : response.data) {
        const auto& a = post.attributes;
        NewsItem item;
        item.id = post.id;
        item.slug = a.slug;
        if (a.page) {
            item.title = a.page->title;
            item.description = a.page->description;
            item.body = a.page->body;
        }
        item.category = a.category;
        item.creation_date = a.creation_date;
        // Each level may be missing, so all are tested from the outside in before the URL is read.
        if (a.thumbnail && a.thumbnail->data && a.thumbnail->data->attributes)
            item.image = build_image_url(a.thumbnail->data->attributes->url);
        page.items.push_back(std::move(item));
    }
    return page;
}

// The query is taken by value because the coroutine may be suspended after the caller's arguments
// are gone.
awaitable<NewsPage> get_news(NewsQuery q) {
    const auto log = logger();
    log->info("[news] params page={} page_size={} locale={} search={} categories={}", q.page, q.page_size,
              q.locale, text::quoted(std::string_view(q.search)), quoted_list(q.categories));
    net::Request request;
    request.url = news_url(q);
    const std::string url = request.url;
    log->info("[news] GET {}", url);

    const auto timeout = util::http::configured_timeout();
    std::optional<net::Response> response;
    try {
        response = co_await util::http::send_within(util::http::get_http_client(), std::move(request), timeout);
    } catch (const net::Error& e) {
        if (e.phase() == net::Error::Phase::Read) throw;  // a body read failure is not logged
        log->error("[news] request failed: {}", e.what());
        throw;
    }
    // No response and no exception means that the timeout ran out.
    if (!response) {
        const std::string message = timed_out(timeout);
        log->error("[news] request failed: {}", message);
        throw Error(message, ErrorKind::Timeout);
    }
    log->info("[news] status={} bytes={}", net::status_text(response->status), response->body.size());

    StrapiResponse parsed;
    try {
        parsed = json::from_text<StrapiResponse>(response->body);
    } catch (const json::Error& e) {
        log->error("[news] parse failed: {} | head: {}", e.what(), head(response->body));
        // Rethrown as the program's own error type, with a kind derived from the parse failure.
        throw Error(e.what(), classify(e));
    }
    log->info("[news] parsed {} item(s)", parsed.data.size());
    // An empty page is a valid answer and is still returned; the logged head helps to tell it from
    // an answer of an unexpected shape.
    if (parsed.data.empty()) log->warn("[news] empty data; body head: {}", head(response->body));
    co_return to_news_page(parsed);
}

// The file name is the URL's 64-bit FNV-1a hash as 16 zero-padded hex digits, so no character of
// the URL reaches the path. Without a game directory there is no path, and pictures are neither
// looked up nor stored.
std::optional<fs::path> news_image_cache_path(std::string_view url) {
    fs::path game_dir;
    try {
        game_dir = wrenfold::config::common_config::COMMON_CONFIG->lock()->get_minecraft_dir();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return game_dir / "cache" / "news" / fmt::format("{:016x}", hash::fnv1a64(url));
}

// Matches whole host names, so a listed host does not cover its subdomains. The comparison is
// case-sensitive and the extra hosts are held in lower case, so the argument must be lower case to
// match them.
bool image_host_allowed(std::string_view host) {
    if (const auto cms = wrenfold::config::origins::get("backend_content")) {
        try {
            // A backend address that does not parse is skipped, and the extra hosts still count.
            if (net::Url::parse(*cms).host() == host) return true;
        } catch (const net::Error&) {
        }
    }
    for (const auto& h : extra_image_hosts())
        if (h == host) return true;
    return false;
}

// Reads the disk and blocks. An empty result, whether from no cache path or an unreadable file,
// sends the command on to fetch_news_image.
std::optional<ipc::Bytes> cached_news_image(const std::string& url) {
    const std::optional<fs::path> cache = news_image_cache_path(url);
    if (!cache) return std::nullopt;
    if (auto cached = read_cached(*cache)) return ipc::Bytes{std::move(*cached)};
    return std::nullopt;
}

// Does not look in the cache again; it only stores there what it has downloaded.
awaitable<ipc::Bytes> fetch_news_image(std::string url) {
    const std::optional<fs::path> cache = news_image_cache_path(url);
    const auto timeout = util::http::configured_timeout();
    std::optional<std::vector<std::uint8_t>> fetched = co_await fetch_image(url, timeout);
    if (!fetched) throw Error(timed_out(timeout), ErrorKind::Timeout);
    std::vector<std::uint8_t> body = std::move(*fetched);

    if (cache) {
        const fs::path file = *cache;
        // The lambda borrows the body from this coroutine's frame, so the body may be moved into
        // the answer only after the awaited job is done.
        auto store = [file, &body] {
            store_cached(file, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        };
        try {
            co_await runtime::spawn_blocking(store);
        } catch (const std::exception&) {
            // The image is answered even when the cache cannot keep it.
        }
    }
    co_return ipc::Bytes{std::move(body)};
}

void register_commands(ipc::CommandTable& t) {
    // The names are paired with the lambda's parameters by position, so both lists must keep the
    // same order.
    t.task(
        "get_news",
        [](std::uint32_t page, std::uint32_t page_size, std::string locale, std::string search,
           std::vector<std::string> categories) {
            return get_news(NewsQuery{page, page_size, std::move(locale), std::move(search), std::move(categories)});
        },
        ipc::Arg<std::uint32_t>{"page"}, ipc::Arg<std::uint32_t>{"pageSize"}, ipc::Arg<std::string>{"locale"},
        ipc::Arg<std::string>{"search"}, ipc::Arg<std::vector<std::string>>{"categories"});
    // A cached image is read and answered on the blocking pool; only a miss
    // becomes a task that fetches.
    t.blocking_or_task("get_news_image", &cached_news_image, &fetch_news_image, ipc::Arg<std::string>{"url"});
}

}  // namespace wrenfold::api::news_repository
