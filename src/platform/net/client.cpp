/*
 * Carries requests through their redirects and gives callers the answer whole, as a stream, or
 * through a sink. A ClientBuilder fills a ClientConfig that build() freezes behind a shared
 * pointer, and Client passes that pointer to one of two loops. Each loop makes one hop and asks
 * follow_redirect() for the next request until there is none. A BodyStream owns its transfer and
 * abandons it when dropped. The download functions skip the loops and hand a job list to the
 * transfer side.
 */
#include "platform/net/client.hpp"

#include "platform/text.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/download.hpp"
#include "platform/net/engine.hpp"

namespace wrenfold::net {
namespace {

constexpr int kMaxRedirects = 10;

using wrenfold::text::iequals;

void erase_headers(std::vector<Header>& headers, auto&& drop) {
    std::erase_if(headers, drop);
}

}  // namespace

// Returns the request for the next hop, or nothing when this response is the final one. When a
// request is returned, current has been moved from and must be replaced by it.
std::optional<Request> detail::follow_redirect(const ClientConfig& config, Request& current, std::uint16_t status,
                              const Headers& headers, int hops) {
    if (config.redirects == RedirectPolicy::None) return std::nullopt;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
        return std::nullopt;
    const auto location = headers.get("location");
    if (!location) return std::nullopt;
    // hops counts the redirects already followed: 0 to 9 pass, and a redirect answering the
    // eleventh request throws.
    if (hops >= kMaxRedirects) throw Error(Error::Phase::Send, "too many redirects (more than 10)");

    const Url from = Url::parse(current.url);
    std::optional<Url> to;
    try {
        // Resolved against the URL of this hop, not that of the first request.
        to = from.resolve(*location);
    } catch (const Error& e) {
        throw Error(Error::Phase::Send, fmt::format("refused redirect: {}", e.what()));
    }
    // Moved only after the checks that can refuse the redirect, so a refusal leaves current
    // intact.
    Request next = std::move(current);
    next.url = to->text();
    // Browsers turn a POST into a GET on 301 and 302, and everything but HEAD on 303.
    if ((status == 303 && next.method != "HEAD") ||
        ((status == 301 || status == 302) && next.method == "POST")) {
        // The headers describing the body go with it. A 307 or 308 keeps method and body, as does
        // a PUT answered with 302.
        next.method = "GET";
        next.body = std::monostate{};
        erase_headers(next.headers, [](const Header& h) {
            return iequals(h.name, "content-type") || iequals(h.name, "content-length") ||
                   iequals(h.name, "content-encoding");
        });
    }
    // Compared with the previous hop only. Headers dropped here stay dropped, even if a later
    // redirect leads back to the first origin.
    if (from.origin() != to->origin() || (from.scheme() == "https" && to->scheme() == "http")) {
        erase_headers(next.headers, [](const Header& h) {
            return h.sensitive || iequals(h.name, "authorization") || iequals(h.name, "cookie") ||
                   iequals(h.name, "proxy-authorization");
        });
    }
    return next;
}

namespace {

using detail::follow_redirect;

// Config and request are taken by value, so the coroutine owns what it uses across its
// suspensions.
awaitable<Response> send_loop(std::shared_ptr<const ClientConfig> config, Request request) {
    for (int hops = 0;; ++hops) {
        Response response = co_await detail::fetch(*config, request);
        auto next = follow_redirect(*config, request, response.status, response.headers, hops);
        if (!next) co_return response;
        request = std::move(*next);
    }
}

awaitable<StreamedResponse> open_loop(std::shared_ptr<const ClientConfig> config, Request request) {
    for (int hops = 0;; ++hops) {
        StreamedResponse response = co_await detail::open(*config, request);
        auto next = follow_redirect(*config, request, response.status, response.headers, hops);
        if (!next) co_return response;
        // A redirect's body is not read: a server trickling it would hold the
        // request past its head deadline. Its connection is closed instead.
        { const BodyStream abandoned = std::move(response.body); }
        request = std::move(*next);
    }
}

}  // namespace

// Returns the first match as a view into the stored entry, which holds only while these Headers
// live and are not changed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : entries_)
        if (iequals(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : entries_)
        if (iequals(n, name)) out.emplace_back(v);
    return out;
}

// Works on an expiring form and moves it along, so calls chain without copying the parts already
// added.
MultipartForm MultipartForm::text(std::string name, std::string value) && {
    parts.push_back({std::move(name), std::move(value), std::nullopt, std::nullopt});
    return std::move(*this);
}

MultipartForm MultipartForm::file(std::string name, std::string data, std::string file_name,
                                  std::optional<std::string> content_type) && {
    parts.push_back({std::move(name), std::move(data), std::move(file_name), std::move(content_type)});
    return std::move(*this);
}

BodyStream::BodyStream(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
// Moving empties the source's pointer, so its destructor abandons nothing.
BodyStream::BodyStream(BodyStream&&) noexcept = default;

BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
    if (this != &other) {
        // The transfer held so far loses its reader here, so it is given up just as in the
        // destructor.
        if (transfer_) detail::abandon(transfer_);
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

BodyStream::~BodyStream() {
    if (transfer_) detail::abandon(transfer_);
}

awaitable<std::string> BodyStream::next() {
    // A default-constructed or moved-from stream reads as one already at its end.
    if (!transfer_) co_return std::string();
    co_return co_await detail::next_piece(transfer_);
}

awaitable<std::string> BodyStream::read_all(std::uint64_t limit) {
    std::string all;
    for (;;) {
        std::string piece = co_await next();
        if (piece.empty()) co_return all;
        // all never grows past limit, so the subtraction cannot wrap, while adding the sizes
        // could. With a limit of 10 and 8 bytes held, a piece of 2 fits and a piece of 3 throws.
        if (piece.size() > limit - all.size()) {
            // Built before the transfer is abandoned, since its URL and status are read from it.
            const Error e = detail::too_large(detail::shown_url(transfer_), detail::status_of(transfer_), limit);
            detail::abandon(transfer_);
            throw e;
        }
        // The first piece is taken over as it is.
        if (all.empty())
            all = std::move(piece);
        else
            all += piece;
    }
}

void BodyStream::cancel() {
    // The pointer stays set: resetting it here would race with a next() reading it on another
    // thread.
    if (transfer_) detail::abandon(transfer_);
}

std::optional<std::uint64_t> StreamedResponse::content_length() const {
    return content_length_of(headers);
}

std::optional<std::uint64_t> content_length_of(const Headers& headers) {
    const auto v = headers.get("content-length");
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole value must be one decimal number that fits 64 bits. An empty value, "12abc", "-1"
    // or an overflow counts as no length announced.
    if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
    return n;
}

ClientBuilder ClientBuilder::connect_timeout(std::chrono::milliseconds timeout) && {
    config_.connect_timeout = timeout;
    return std::move(*this);
}

ClientBuilder ClientBuilder::redirect(RedirectPolicy policy) && {
    config_.redirects = policy;
    return std::move(*this);
}

ClientBuilder ClientBuilder::proxy(Proxy proxy) && {
    config_.proxy = std::move(proxy);
    return std::move(*this);
}

ClientBuilder ClientBuilder::ca_file(std::filesystem::path file) && {
    config_.ca_file = std::move(file);
    return std::move(*this);
}

ClientBuilder ClientBuilder::low_speed(std::optional<LowSpeed> floor) && {
    // An empty optional removes the floor.
    config_.low_speed = floor;
    return std::move(*this);
}

Client ClientBuilder::build() && {
    if (config_.ca_file) {
        std::error_code ec;
        // With the error code a missing file gives false instead of a filesystem exception, so the
        // caller sees a net::Error, and sees it now instead of at the first request.
        if (!std::filesystem::is_regular_file(*config_.ca_file, ec))
            throw Error(Error::Phase::Send,
                        fmt::format("cannot read the CA file {}", config_.ca_file->string()));
    }
    // Read once per build: later changes to the environment do not reach this client.
    if (!config_.proxy) config_.environment = EnvironmentProxies::read();
    return Client(std::make_shared<const ClientConfig>(std::move(config_)));
}

Client::Client() : Client(ClientBuilder().build()) {}

awaitable<Response> Client::send(Request request) const {
    // The loop gets its own share of the configuration, so the returned awaitable may outlive this
    // Client.
    return send_loop(config_, std::move(request));
}

awaitable<StreamedResponse> Client::open(Request request) const {
    return open_loop(config_, std::move(request));
}

awaitable<void> download(Client client, Request request, std::shared_ptr<DownloadSink> sink,
                         std::optional<std::chrono::nanoseconds> silence) {
    std::vector<DownloadJob> jobs;
    std::exception_ptr failure;
    // The callback stores the failure in this coroutine's frame, which stays alive while the batch
    // is awaited. Returning false asks for no second attempt, and a null failure means success.
    jobs.push_back({std::move(request), std::move(sink), silence, [&failure](std::exception_ptr e) {
                        failure = e;
                        return false;
                    }});
    auto downloading = download_all(client, std::move(jobs), 1);
    co_await std::move(downloading);
    if (failure) std::rethrow_exception(failure);
}

awaitable<void> download_all(const Client& client, DownloadList jobs, std::size_t parallel) {
    // Copies the configuration, so the batch does not depend on the caller's client staying alive.
    return detail::download_all(std::make_shared<const ClientConfig>(client.config()), std::move(jobs), parallel);
}

awaitable<void> download_all(const Client& client, std::vector<DownloadJob> jobs, std::size_t parallel) {
    // Each job is moved out as it is taken: what it holds goes with its end.
    auto held = std::make_shared<std::vector<DownloadJob>>(std::move(jobs));
    // std::function needs a copyable callable, so the jobs sit behind a shared pointer. Each index
    // may be made only once, as its job is moved out; calls for different indexes touch different
    // elements and need no lock.
    DownloadList list{held->size(), [held](std::size_t i) { return std::move((*held)[i]); }};
    return download_all(client, std::move(list), parallel);
}

const Proxy* Client::proxy_for(const Url& url) const {
    return detail::choose_proxy(*config_, url);
}

}  // namespace wrenfold::net
