#pragma once

// One call to a web API, with attempts, a pause between them and a time-out
// per attempt, and the terminal operations that turn the answer into a value
// or an ApiError.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/net/client.hpp"
#include "platform/json/codec.hpp"
#include "util/http/api_error.hpp"
#include "util/http/credentials.hpp"
#include "util/http/retry_policy.hpp"

namespace wrenfold::util::http {

template <class T>
using awaitable = boost::asio::awaitable<T>;

using Pairs = std::vector<std::pair<std::string, std::string>>;
using wrenfold::net::MultipartForm;

namespace body {
struct None {};
struct Bytes {
    std::string data;
    std::string content_type;
};
struct Form {
    Pairs pairs;
};
struct Multipart {
    MultipartForm form;
};
// Never sent: execute fails with Serialize.
struct Invalid {
    std::string message;
};
}  // namespace body

using Body = std::variant<body::None, body::Bytes, body::Form, body::Multipart, body::Invalid>;

struct ApiResponse {
    std::uint16_t status = 0;
    std::string body;  // bytes
};

class ApiRequest {
  public:
    ApiRequest(std::string method, std::string url);

    // Builders consume the request and return it.
    ApiRequest query(const Pairs& pairs) &&;
    ApiRequest header(std::string name, std::string value) &&;
    // A header that is dropped on a redirect to another origin (API keys).
    ApiRequest sensitive_header(std::string name, std::string value) &&;
    // A sensitive header under the plain-http rule of credential_allowed: a
    // Required one over plain http to another host fails the request before
    // any traffic, an Optional one is left out with one warning.
    ApiRequest credential_header(std::string name, std::string value,
                                 Credential kind = Credential::Required) &&;
    // The "Authorization: Bearer" token: a required credential.
    ApiRequest bearer(std::string token) &&;
    template <class T>
    ApiRequest json_body(const T& value) && {
        try {
            body_ = body::Bytes{json::to_text(value), "application/json"};
        } catch (const json::Error& e) {
            body_ = body::Invalid{e.what()};
        }
        return std::move(*this);
    }
    ApiRequest form_body(const Pairs& pairs) &&;
    ApiRequest multipart(MultipartForm form) &&;
    // The request carries credentials (sign-in, tokens, accounts): its error
    // texts leave the response body out.
    ApiRequest carries_credentials() &&;

    // Public settings.
    std::string context = "request";  // names the call in error texts and logs
    RetryPolicy retry;                 // one attempt unless the caller says otherwise
    std::chrono::nanoseconds timeout;  // per attempt; configured_timeout() at creation
    // The most body bytes of an answer; a longer one fails as a read error.
    std::uint64_t body_limit = wrenfold::net::kDefaultBodyLimit;
    Hint hint;

    const std::string& method() const { return method_; }
    const std::string& url() const { return url_; }
    const std::vector<wrenfold::net::Header>& headers() const { return headers_; }
    const Pairs& query_pairs() const { return query_; }
    const Body& body() const { return body_; }

    // Any status is a success here; the caller judges it.
    awaitable<ApiResponse> execute() &&;

    // The terminal operations accept 200 to 299 and report anything else
    // through status_error.
    template <class T>
    awaitable<T> json() && {
        return decode<T>(std::move(*this).success());
    }
    // 404, and a 2xx body that is empty or white space, give no value.
    template <class T>
    awaitable<std::optional<T>> json_optional() && {
        return decode_optional<T>(checked(std::move(*this), true));
    }
    // The same answers give NotFound{what}.
    template <class T>
    awaitable<T> json_or_not_found(std::string_view what) && {
        return required<T>(std::move(*this).json_optional<T>(), std::string(what));
    }
    awaitable<std::string> text() &&;
    awaitable<std::string> bytes() &&;
    awaitable<void> ignore() &&;

  private:
    struct Success {
        std::string context;
        bool withhold = false;
        ApiResponse response;
    };

    struct Outcome {
        std::optional<ApiResponse> response;
        std::optional<ApiError> failure;
    };

    static awaitable<ApiResponse> run(ApiRequest request);
    static awaitable<Outcome> attempt_once(const ApiRequest& req, const RetryPolicy& policy,
                                           std::optional<MultipartForm> form, std::uint32_t attempt);
    // None only with `missing_is_none`, for a 404 or a blank 2xx body.
    static awaitable<std::optional<Success>> checked(ApiRequest request, bool missing_is_none);
    static awaitable<Success> present(awaitable<std::optional<Success>> pending);
    awaitable<Success> success() && { return present(checked(std::move(*this), false)); }
    static awaitable<std::string> as_text(awaitable<Success> pending);
    static awaitable<std::string> as_bytes(awaitable<Success> pending);
    static awaitable<void> dropped(awaitable<Success> pending);
    static ApiError decode_error(const Success& s, const json::Error& e);

    template <class T>
    static awaitable<std::optional<T>> decode_optional(awaitable<std::optional<Success>> pending) {
        std::optional<Success> s = co_await std::move(pending);
        if (!s) co_return std::nullopt;
        try {
            co_return json::from_text<T>(s->response.body);
        } catch (const json::Error& e) {
            throw decode_error(*s, e);
        }
    }

    template <class T>
    static awaitable<T> required(awaitable<std::optional<T>> pending, std::string what) {
        std::optional<T> value = co_await std::move(pending);
        if (!value) throw ApiError(ApiError::NotFound{std::move(what)});
        co_return std::move(*value);
    }

    template <class T>
    static awaitable<T> decode(awaitable<Success> pending) {
        Success s = co_await std::move(pending);
        try {
            co_return json::from_text<T>(s.response.body);
        } catch (const json::Error& e) {
            throw decode_error(s, e);
        }
    }

    std::string method_;
    std::string url_;
    std::vector<wrenfold::net::Header> headers_;
    std::vector<std::pair<wrenfold::net::Header, Credential>> credentials_;
    Pairs query_;
    std::optional<std::string> bearer_;
    Body body_;
    bool withhold_ = false;
};

}  // namespace wrenfold::util::http
