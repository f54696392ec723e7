/*
 * Sends one web request, repeating it as the retry policy allows, and turns the answer into a
 * value or an ApiError. A terminal operation moves the built request into static coroutines that
 * own it as a parameter, since the awaitable may run after the temporary request is gone. There
 * checked calls run, run calls attempt_once until it has a response or the policy stops, and
 * checked then judges the status, which execute leaves to the caller. Network failures, time-outs
 * and retried statuses reach run as values and leave it as exceptions.
 */
#include "util/http/api_request.hpp"

#include <fmt/format.h>

#include "platform/runtime/timeout.hpp"
#include "platform/text.hpp"
#include "util/http/client.hpp"

namespace wrenfold::util::http {
namespace {


// An empty body counts as blank too, since the search finds nothing there either.
bool blank(std::string_view body) {
    return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

ApiRequest::ApiRequest(std::string method, std::string url)
    : timeout(configured_timeout()), method_(std::move(method)), url_(std::move(url)) {}

ApiRequest ApiRequest::query(const Pairs& pairs) && {
    query_.insert(query_.end(), pairs.begin(), pairs.end());
    return std::move(*this);
}

ApiRequest ApiRequest::header(std::string name, std::string value) && {
    headers_.push_back({std::move(name), std::move(value), false});
    return std::move(*this);
}

ApiRequest ApiRequest::sensitive_header(std::string name, std::string value) && {
    headers_.push_back({std::move(name), std::move(value), true});
    return std::move(*this);
}

// Kept apart from the plain headers, because run still has to decide by URL and kind whether each
// may be sent.
ApiRequest ApiRequest::credential_header(std::string name, std::string value, Credential kind) && {
    credentials_.push_back({{std::move(name), std::move(value), true}, kind});
    return std::move(*this);
}

ApiRequest ApiRequest::bearer(std::string token) && {
    bearer_ = std::move(token);
    return std::move(*this);
}

// Replaces a body set earlier; the Content-Type is added only when an attempt is built, so no
// stale header stays behind.
ApiRequest ApiRequest::form_body(const Pairs& pairs) && {
    body_ = body::Form{pairs};
    return std::move(*this);
}

ApiRequest ApiRequest::multipart(MultipartForm form) && {
    body_ = body::Multipart{std::move(form)};
    return std::move(*this);
}

ApiRequest ApiRequest::carries_credentials() && {
    withhold_ = true;
    return std::move(*this);
}

awaitable<ApiResponse> ApiRequest::execute() && {
    return run(std::move(*this));
}

awaitable<ApiResponse> ApiRequest::run(ApiRequest req) {
    // A value that json_body could not encode surfaces here, when the call is awaited, and not in
    // the builder.
    if (const auto* invalid = std::get_if<body::Invalid>(&req.body_))
        throw ApiError(ApiError::Serialize{req.context, invalid->message});

    // Credentials over plain http: decided once, before any traffic.
    if (req.bearer_) credential_allowed(req.context, req.url_, "bearer token", Credential::Required);
    // A header refused here is gone for all attempts, so retries neither send it nor ask again.
    std::erase_if(req.credentials_, [&](const auto& c) {
        return !credential_allowed(req.context, req.url_, c.first.name, c.second);
    });

    std::optional<MultipartForm> one_shot;
    RetryPolicy policy = req.retry;
    if (auto* multipart = std::get_if<body::Multipart>(&req.body_)) {
        // A multipart body is sent once: it may be a stream the server has consumed.
        one_shot = std::move(multipart->form);
        req.body_ = body::None{};
        policy.max_attempts = 1;
    }

    for (std::uint32_t attempt = 1;; ++attempt) {
        // The exchange leaves the optional empty; a plain move would leave it holding a moved-from
        // form.
        std::optional<net::MultipartForm> form = std::exchange(one_shot, std::nullopt);
        Outcome outcome = co_await attempt_once(req, policy, std::move(form), attempt);
        if (outcome.response) co_return std::move(*outcome.response);
        std::optional<ApiError>& failure = outcome.failure;

        // A first attempt's failure is thrown as it is. From the second on it is wrapped with the
        // count: a stop after attempt 3 reports 3 attempts and keeps the third failure as `last`.
        if (!policy.retries(*failure, attempt)) {
            if (attempt == 1) throw std::move(*failure);
            throw ApiError(ApiError::RetriesExhausted{req.context, std::move(req.url_), attempt,
                                                      std::make_shared<const ApiError>(std::move(*failure))},
                           req.withhold_);
        }
        log_retry(req.url_, req.context, attempt, policy.attempts(), failure->what());
        // Must follow the log call, which reads the failure's text; it frees the failure, with any
        // body it holds, before the pause.
        failure.reset();
        if (const auto pause = policy.pause_after(attempt); pause > std::chrono::nanoseconds::zero())
            co_await runtime::sleep_for(pause);
    }
}

// `req` refers into run's frame, which stays alive while run awaits this. It is only copied from,
// so the next attempt starts from the same request.
awaitable<ApiRequest::Outcome> ApiRequest::attempt_once(const ApiRequest& req, const RetryPolicy& policy,
                                                        std::optional<MultipartForm> form,
                                                        std::uint32_t attempt) {
    const Client client = get_http_client();
    net::Request r;
    r.method = req.method_;
    r.url = net::append_query(req.url_, req.query_);
    r.headers = req.headers_;
    r.body_limit = req.body_limit;
    for (const auto& [header, kind] : req.credentials_) r.headers.push_back(header);
    if (req.bearer_) r.headers.push_back({"Authorization", "Bearer " + *req.bearer_, true});
    if (const auto* bytes = std::get_if<body::Bytes>(&req.body_)) {
        r.headers.push_back({"Content-Type", bytes->content_type, false});
        r.body = bytes->data;
    } else if (const auto* pairs = std::get_if<body::Form>(&req.body_)) {
        r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded", false});
        r.body = net::form_urlencode(pairs->pairs);
    } else if (form) {
        r.body = std::move(*form);
    }

    Outcome out;
    try {
        auto response = co_await send_within(client, std::move(r), req.timeout);
        // The time reported is the limit set, not a measured one. A status that the policy retries
        // becomes a failure to drive the loop in run; any other, even an unsuccessful one, is a
        // response here.
        if (!response)
            out.failure.emplace(ApiError::Timeout{req.context, req.url_, req.timeout});
        else if (policy.retries_status(response->status, attempt))
            out.failure.emplace(
                ApiError::Status{req.context, response->status, text::lossy_utf8(response->body)},
                req.withhold_);
        else
            out.response = ApiResponse{response->status, std::move(response->body)};
    } catch (const net::Error& e) {
        // Only net::Error becomes a failure that can be retried; other exceptions leave run at
        // once.
        if (e.phase() == net::Error::Phase::Read)
            out.failure.emplace(ApiError::Read{req.context, e.status(), e});
        else
            out.failure.emplace(ApiError::Transport{req.context, e});
    }
    co_return out;
}

awaitable<std::optional<ApiRequest::Success>> ApiRequest::checked(ApiRequest request, bool missing_is_none) {
    // Copied first, because the request is moved into run and these are still needed to judge and
    // report its answer.
    std::string context = request.context;
    const Hint hint = request.hint;
    const bool withhold = request.withhold_;
    ApiResponse response = co_await run(std::move(request));
    // Comes before the range check, which would turn a 404 into an error. A 204 without a body
    // counts as missing too: 204 / 100 is 2 and the body is blank.
    if (missing_is_none && (response.status == 404 || (response.status / 100 == 2 && blank(response.body))))
        co_return std::nullopt;
    if (response.status < 200 || response.status > 299)
        throw status_error(context, response.status, response.body, hint, withhold);
    co_return Success{std::move(context), withhold, std::move(response)};
}

// Relies on `pending` coming from checked with `missing_is_none` false, which gives a value or
// throws; an empty optional must not reach the dereference.
awaitable<ApiRequest::Success> ApiRequest::present(awaitable<std::optional<Success>> pending) {
    std::optional<Success> s = co_await std::move(pending);
    co_return std::move(*s);
}

ApiError ApiRequest::decode_error(const Success& s, const json::Error& e) {
    return ApiError(ApiError::Decode{s.context, s.response.status, e, text::lossy_utf8(s.response.body)},
                    s.withhold);
}

awaitable<std::string> ApiRequest::as_text(awaitable<Success> pending) {
    Success s = co_await std::move(pending);
    // Valid text is taken over as it is; only invalid text is copied with replacements.
    if (text::is_valid_utf8(s.response.body)) co_return std::move(s.response.body);
    co_return text::lossy_utf8(s.response.body);
}

awaitable<std::string> ApiRequest::as_bytes(awaitable<Success> pending) {
    Success s = co_await std::move(pending);
    co_return std::move(s.response.body);
}

// Awaiting the answer keeps the failures: an unsuccessful status still throws, though the body is
// not used.
awaitable<void> ApiRequest::dropped(awaitable<Success> pending) {
    (void)co_await std::move(pending);
}

awaitable<std::string> ApiRequest::text() && {
    return as_text(std::move(*this).success());
}

awaitable<std::string> ApiRequest::bytes() && {
    return as_bytes(std::move(*this).success());
}

awaitable<void> ApiRequest::ignore() && {
    return dropped(std::move(*this).success());
}

}  // namespace wrenfold::util::http
