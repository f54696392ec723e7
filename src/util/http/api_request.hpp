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

namespace wrenfold::util::http {

template <class T>
using awaitable = boost::asio::awaitable<T>;

using Pairs = std::vector<std::pair<std::string, std::string>>;
using wrenfold::net::MultipartForm;

namespace body {
struct None {};
struct Bytes {
    std::string data;
    std::string_view content_type;  // static text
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
    std::string_view context = "request";  // static text
    std::uint32_t max_attempts = 1;
    std::chrono::nanoseconds retry_delay{0};
    std::chrono::nanoseconds timeout;  // per attempt; configured_timeout() at creation
    Hint hint;

    const std::string& method() const { return method_; }
    const std::string& url() const { return url_; }
    const std::vector<wrenfold::net::Header>& headers() const { return headers_; }
    const Pairs& query_pairs() const { return query_; }
    const std::optional<std::string>& bearer_token() const { return bearer_; }
    const Body& body() const { return body_; }

    // Any status is a success here; the caller judges it.
    awaitable<ApiResponse> execute() &&;

    // The terminal operations accept 200 to 299 and report anything else
    // through status_error.
    template <class T>
    awaitable<T> json() && {
        return decode<T>(std::move(*this).success(std::nullopt));
    }
    // 404, and a 2xx body that is empty or white space, give NotFound{what}.
    template <class T>
    awaitable<T> json_or_not_found(std::string_view what) && {
        return decode<T>(std::move(*this).success(what));
    }
    awaitable<std::string> text() &&;
    awaitable<std::string> bytes() &&;
    awaitable<void> ignore() &&;

  private:
    struct Success {
        std::string_view context;
        bool withhold = false;
        ApiResponse response;
    };

    struct Outcome {
        std::optional<ApiResponse> response;
        std::optional<ApiError> failure;
    };

    static awaitable<ApiResponse> run(ApiRequest request);
    static awaitable<Outcome> attempt_once(const ApiRequest& req, std::optional<MultipartForm> form,
                                           bool more_attempts);
    static awaitable<Success> checked(ApiRequest request, std::optional<std::string_view> not_found);
    awaitable<Success> success(std::optional<std::string_view> not_found) && {
        return checked(std::move(*this), not_found);
    }
    static awaitable<std::string> as_text(awaitable<Success> pending);
    static awaitable<std::string> as_bytes(awaitable<Success> pending);
    static awaitable<void> dropped(awaitable<Success> pending);
    static ApiError decode_error(const Success& s, const json::Error& e);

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
    Pairs query_;
    std::optional<std::string> bearer_;
    Body body_;
    bool withhold_ = false;
};

}  // namespace wrenfold::util::http
