#pragma once

// The client side of the backend's social network: where it lives, how a
// request URL is formed, the sign-in gate, the paged-list records and the
// request policies. The launcher keeps no social data; answers are handed
// on as they came, apart from the paged lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ipc/command.hpp"
#include "platform/json/codec.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::social {

// The filter of the main feed; each present field is one query parameter.
struct FeedQuery {
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> kind;  // sent as "type"
    std::optional<std::string> author;
    std::optional<std::string> tag;
    std::optional<std::string> query;  // sent as "q"
    std::optional<std::string> mode;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "FeedQuery";
    static constexpr auto json_fields() {
        using json::field;
        using Q = FeedQuery;
        return std::tuple{field<&Q::cursor>("cursor"), field<&Q::limit>("limit"), field<&Q::kind>("kind"),
                          field<&Q::author>("author"),  field<&Q::tag>("tag"),     field<&Q::query>("query"),
                          field<&Q::mode>("mode")};
    }
};

// One page of a paged list (the feed, the bookmarks). Items pass through
// untouched; the cursor is opaque and goes back as the next request's.
struct FeedPage {
    std::vector<json::Value> items;
    std::optional<std::string> next_cursor;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "FeedPage";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&FeedPage::items>("items"),
                          field<&FeedPage::next_cursor>("nextCursor").alias("next_cursor")};
    }
};

// What a report is about.
enum class ReportTarget { Post, Comment, Profile };

constexpr auto json_enum(ReportTarget*) {
    return json::strict_enum<ReportTarget>(
        {{ReportTarget::Post, "post"}, {ReportTarget::Comment, "comment"}, {ReportTarget::Profile, "profile"}});
}

using QueryPairs = std::vector<std::pair<std::string_view, std::optional<std::string>>>;

// The social API base, "/", then `path` (its argument values already
// encoded as segments). The base is read afresh for every call. Throws
// config::origins::NotConfigured when no base is set and the build names no
// backend.
std::string endpoint(std::string_view path);

// endpoint(path), then "?" and the present pairs as key=value (values
// percent-encoded) joined with "&", in list order; no "?" when none is present.
std::string with_query(std::string_view path, const QueryPairs& pairs);

// The report path of a target with the id as one segment.
std::string report_endpoint(ReportTarget target, std::string_view id);

// `value` as one path segment: nothing but unreserved characters stay.
std::string segment(std::string_view value);

// The backend account's token, or throws Error "social.error.accountUnavailable"
// (an account is signed in but has no usable token) or
// "social.error.signInRequired" (no backend account).
boost::asio::awaitable<std::string> required_token();

// A GET under the read policy: two attempts one second apart.
util::http::ApiRequest read_request(std::string url, std::string_view label);
// Anything else under the write policy: one attempt.
util::http::ApiRequest write_request(std::string method, std::string url, std::string_view label);

// Attaches a token of the optional mode: left out over plain http to
// another host, where a required token fails the request instead.
util::http::ApiRequest with_optional_token(util::http::ApiRequest request, const std::optional<std::string>& token);

// The JSON object body of a toggle: {}.
json::Value empty_object();

}  // namespace wrenfold::social

namespace wrenfold::ipc {
template <>
struct ArgType<social::ReportTarget> {
    static constexpr std::string_view name = "report target";
};
}  // namespace wrenfold::ipc
