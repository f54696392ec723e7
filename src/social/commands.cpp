/*
 * Carries out the launcher's social commands by turning each into one backend request, or two for
 * suggested profiles, and handing the answer back. A command forms its path, settles the token,
 * and sends through as_json, as_page or as_nothing, depending on what it returns. The token is
 * required, optional or left out: a required one stops a signed-out user with an error before
 * anything is sent, an optional one lets the request go out anonymously. No state is kept between
 * commands. register_commands binds the functions to their command names and argument names.
 */
#include "social/commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/text.hpp"
#include "profile/wrenfold_profile.hpp"
#include "social/api.hpp"

namespace wrenfold::social {
namespace {

using ipc::Arg;
using ipc::OptArg;
using util::http::ApiError;
using util::http::ApiRequest;

template <class T>
using awaitable = boost::asio::awaitable<T>;
using Token = std::optional<std::string>;
using json::Value;

awaitable<Token> optional_token() {
    co_return co_await profile::wrenfold_profile::access_token();
}

// An absent number stays absent, so that with_query leaves the parameter out; 0 is a present value
// and is sent as "0".
std::optional<std::string> decimal(const std::optional<std::uint32_t>& n) {
    if (!n) return std::nullopt;
    return std::to_string(*n);
}

// ---- sending, by result kind ----------------------------------------------

awaitable<Value> as_json(ApiRequest request) {
    co_return co_await std::move(request).json<Value>();
}

// Decodes just the page's frame: the items stay raw JSON values, and the cursor is read from
// "nextCursor" or "next_cursor".
awaitable<FeedPage> as_page(ApiRequest request) {
    co_return co_await std::move(request).json<FeedPage>();
}

// Any body, an empty one too, is dropped.
awaitable<void> as_nothing(ApiRequest request) {
    (void)co_await std::move(request).text();
}

// A GET in the optional mode. Callers build URLs as named locals: g++ 12
// rejects a braced list of query pairs inside a co_await expression.
awaitable<Value> read_optional(std::string url, std::string_view label) {
    // `label` is a view that is still used after this await. Callers pass string literals, which
    // outlive the coroutine; a temporary string would not be sure to.
    const Token token = co_await optional_token();
    ApiRequest request = with_optional_token(read_request(std::move(url), label), token);
    co_return co_await as_json(std::move(request));
}

// A GET in the required mode; the token comes before the URL so that a
// signed-out user causes no traffic and no configuration error.
awaitable<Value> read_required(std::string path, std::string_view label) {
    const std::string token = co_await required_token();
    ApiRequest request = read_request(endpoint(path), label).bearer(token);
    co_return co_await as_json(std::move(request));
}

// A write in the required mode with an optional JSON body.
awaitable<ApiRequest> signed_write(std::string method, std::string path, std::string_view label) {
    // Token before endpoint(), as in read_required: when signed out, the sign-in error comes first
    // even if no base URL is configured.
    const std::string token = co_await required_token();
    // Handed back unsent, so that the caller can still attach a body.
    co_return write_request(std::move(method), endpoint(path), label).bearer(token);
}

awaitable<Value> write_json(std::string method, std::string path, std::string_view label, Value body) {
    ApiRequest request = co_await signed_write(std::move(method), std::move(path), label);
    ApiRequest with_body = std::move(request).json_body(body);
    co_return co_await as_json(std::move(with_body));
}

awaitable<void> write_nothing(std::string method, std::string path, std::string_view label,
                              std::optional<Value> body) {
    ApiRequest request = co_await signed_write(std::move(method), std::move(path), label);
    // nullopt sends no body at all, which is not the same as the {} of empty_object().
    if (body) request = std::move(request).json_body(*body);
    co_await as_nothing(std::move(request));
}

// POST with {} when on, DELETE without a body when off.
awaitable<void> toggle(std::string path, bool on, std::string_view label) {
    // `on` is the state wished for, not a flip of the present one, so the current state need not
    // be read first.
    if (on)
        co_await write_nothing("POST", std::move(path), label, empty_object());
    else
        co_await write_nothing("DELETE", std::move(path), label, std::nullopt);
}

// The id is encoded as one segment, but `rest` is appended as it is and must bring its own "/".
// The id "a b" with "/like" gives "posts/a%20b/like".
std::string post_path(const std::string& id, std::string_view rest = {}) {
    return "posts/" + segment(id) + std::string(rest);
}

// Built like post_path, with the nickname in place of the id.
std::string profile_path(const std::string& nickname, std::string_view rest = {}) {
    return "profiles/" + segment(nickname) + std::string(rest);
}

bool blank(const std::string& s) {
    return text::is_blank(s);
}

// ---- the commands -----------------------------------------------------------

awaitable<FeedPage> social_feed(FeedQuery q) {
    const Token token = co_await optional_token();
    // Each pair names the backend's parameter, which differs from the field for `kind` and
    // `query`. A query with just limit 20 and tag "pvp" gives "posts?limit=20&tag=pvp".
    std::string url = with_query("posts", {{"cursor", q.cursor},
                                           {"limit", decimal(q.limit)},
                                           {"type", q.kind},
                                           {"author", q.author},
                                           {"tag", q.tag},
                                           {"q", q.query},
                                           {"mode", q.mode}});
    ApiRequest request = with_optional_token(read_request(std::move(url), "social: feed"), token);
    co_return co_await as_page(std::move(request));
}

awaitable<FeedPage> social_bookmarks(std::optional<std::string> cursor) {
    // Bookmarks belong to an account, so this needs a token, unlike the feed. read_required does
    // not fit, as it returns a raw value instead of a FeedPage.
    const std::string token = co_await required_token();
    ApiRequest request =
        read_request(with_query("me/bookmarks", {{"cursor", cursor}}), "social: bookmarks").bearer(token);
    co_return co_await as_page(std::move(request));
}

awaitable<Value> social_post(std::string id) {
    // endpoint() runs before read_optional starts, so a missing base URL is reported before the
    // token is asked for, the reverse of the required mode.
    co_return co_await read_optional(endpoint(post_path(id)), "social: post");
}

awaitable<Value> social_create_post(Value post) {
    // The post is passed on as the page built it; its members are not checked here.
    co_return co_await write_json("POST", "posts", "social: create post", std::move(post));
}

awaitable<void> social_delete_post(std::string id) {
    co_await write_nothing("DELETE", post_path(id), "social: delete post", std::nullopt);
}

awaitable<void> social_view_post(std::string id) {
    // Goes through the required mode, so counting a view throws when signed out, although reading
    // the same post does not.
    co_await write_nothing("POST", post_path(id, "/view"), "social: view post", empty_object());
}

awaitable<void> social_like_post(std::string id, bool liked) {
    co_await toggle(post_path(id, "/like"), liked, "social: like");
}

awaitable<void> social_bookmark_post(std::string id, bool bookmarked) {
    co_await toggle(post_path(id, "/bookmark"), bookmarked, "social: bookmark");
}

awaitable<Value> social_comments(std::string id, std::optional<std::string> cursor) {
    // Without a cursor the URL has no query and asks for the start of the list. The answer stays
    // raw JSON here, so the page reads the next cursor under the backend's own name.
    const std::string url = with_query(post_path(id, "/comments"), {{"cursor", cursor}});
    co_return co_await read_optional(url, "social: comments");
}

awaitable<Value> social_add_comment(std::string id, std::string text) {
    // The text is sent unchanged; a blank comment is not held back here, unlike the blank optional
    // texts of social_report.
    Value body = Value::object({{"text", Value::string(std::move(text))}});
    co_return co_await write_json("POST", post_path(id, "/comments"), "social: add comment", std::move(body));
}

awaitable<void> social_delete_comment(std::string id) {
    // A comment is addressed by its own id, without the post it belongs to.
    co_await write_nothing("DELETE", "comments/" + segment(id), "social: delete comment", std::nullopt);
}

awaitable<Value> social_trending_posts(std::optional<std::string> period, std::optional<std::uint32_t> limit) {
    // An absent period or limit is left out of the URL, which leaves the choice to the backend.
    const std::string url = with_query("posts/trending", {{"period", period}, {"limit", decimal(limit)}});
    co_return co_await read_optional(url, "social: trending posts");
}

// Never carries the token, signed in or not.
awaitable<Value> social_trending_tags(std::optional<std::string> period, std::optional<std::uint32_t> limit) {
    const std::string url = with_query("tags/trending", {{"period", period}, {"limit", decimal(limit)}});
    ApiRequest request = read_request(url, "social: trending tags");
    co_return co_await as_json(std::move(request));
}

awaitable<Value> social_my_profile() {
    co_return co_await read_required("me/profile", "social: my profile");
}

awaitable<Value> social_update_profile(Value profile) {
    // PUT sends the given value as the whole body; nothing is merged with the stored profile on
    // this side.
    co_return co_await write_json("PUT", "me/profile", "social: update profile", std::move(profile));
}

awaitable<Value> social_profile(std::string nickname) {
    co_return co_await read_optional(endpoint(profile_path(nickname)), "social: profile");
}

awaitable<void> social_follow(std::string nickname, bool following) {
    co_await toggle(profile_path(nickname, "/follow"), following, "social: follow");
}

awaitable<Value> social_followers(std::string nickname, std::optional<std::string> cursor) {
    const std::string url = with_query(profile_path(nickname, "/followers"), {{"cursor", cursor}});
    co_return co_await read_optional(url, "social: followers");
}

awaitable<Value> social_following(std::string nickname, std::optional<std::string> cursor) {
    const std::string url = with_query(profile_path(nickname, "/following"), {{"cursor", cursor}});
    co_return co_await read_optional(url, "social: following");
}

awaitable<Value> social_search_profiles(std::string q, std::optional<std::uint32_t> limit) {
    // `q` is a plain string and so is present even when empty: an empty search is sent as "q=".
    const std::string url = with_query("profiles", {{"q", std::move(q)}, {"limit", decimal(limit)}});
    co_return co_await read_optional(url, "social: search profiles");
}

// The signed-in answer when it lists someone; otherwise (an error of any
// kind, an empty list, anything but a list) the public one.
awaitable<Value> social_suggested_profiles(std::optional<std::uint32_t> limit) {
    // One URL serves both tries below; they differ in the token and the label.
    const std::string url = with_query("suggested-profiles", {{"limit", decimal(limit)}});
    const Token token = co_await optional_token();
    if (token) {
        std::optional<Value> personal;
        // A failed personal request is swallowed on purpose: `personal` stays empty and the public
        // request follows. With two attempts under the read policy, a signed-in user can cause up
        // to four requests.
        try {
            ApiRequest request = with_optional_token(read_request(url, "social: suggested profiles"), token);
            personal = co_await as_json(std::move(request));
        } catch (const std::exception&) {
        }
        // The order of the checks matters: the value must exist, and be an array, before items()
        // is asked for.
        if (personal && personal->is_array() && !personal->items().empty()) co_return std::move(*personal);
    }
    // Nothing is caught here, so an error of the public request does reach the caller.
    ApiRequest request = read_request(url, "social: suggested profiles (public)");
    co_return co_await as_json(std::move(request));
}

awaitable<Value> social_report(ReportTarget target, std::string id, std::vector<std::string> reasons,
                               std::optional<std::string> stolen_from, std::optional<std::string> comment) {
    // Members sorted by key, like every body the launcher builds itself.
    std::vector<Value::Member> members;
    // A blank comment is left out instead of being sent as an empty string. The blocks below add
    // "comment", "reasons" and "stolenFrom" in that order, so a new member belongs at its
    // alphabetical place among them.
    if (comment && !blank(*comment)) members.emplace_back("comment", Value::string(std::move(*comment)));
    std::vector<Value> listed;
    listed.reserve(reasons.size());
    // The reasons are sent even when there are none, as an empty array. The strings are moved out,
    // so `reasons` must not be read after this loop.
    for (auto& r : reasons) listed.push_back(Value::string(std::move(r)));
    members.emplace_back("reasons", Value::array(std::move(listed)));
    if (stolen_from && !blank(*stolen_from))
        members.emplace_back("stolenFrom", Value::string(std::move(*stolen_from)));

    // The body is built without any traffic, so a signed-out user is still stopped before a
    // request is made.
    const std::string token = co_await required_token();
    // Filing, reading and retracting a report share the URL from report_endpoint and differ in the
    // method: PUT, GET and DELETE.
    ApiRequest request = write_request("PUT", report_endpoint(target, id), "social: file report").bearer(token);
    ApiRequest with_body = std::move(request).json_body(Value::object(std::move(members)));
    co_return co_await as_json(std::move(with_body));
}

// Null when signed out (no request) and when the backend knows no report.
awaitable<Value> social_report_status(ReportTarget target, std::string id) {
    // Uses the optional token because a signed-out user simply has no report here; required_token
    // would throw.
    const Token token = co_await optional_token();
    if (!token) co_return Value::null();
    std::optional<Value> answer;
    try {
        ApiRequest request =
            with_optional_token(read_request(report_endpoint(target, id), "social: report status"), token);
        answer = co_await as_json(std::move(request));
    } catch (const ApiError& e) {
        // Only an HTTP answer of 404 means "no report" and leaves `answer` empty. Other statuses
        // such as 500, and failures without a status, are rethrown so that they are not mistaken
        // for it. The kind is checked first, as the status counts only for that kind.
        if (e.kind() != ApiError::Kind::Status || e.status() != 404) throw;
    }
    co_return answer ? std::move(*answer) : Value::null();
}

awaitable<void> social_retract_report(ReportTarget target, std::string id) {
    // Unlike social_report_status this catches nothing, so what the request throws, for a missing
    // report too, goes to the caller.
    const std::string token = co_await required_token();
    ApiRequest request =
        write_request("DELETE", report_endpoint(target, id), "social: retract report").bearer(token);
    co_await as_nothing(std::move(request));
}

}  // namespace

void register_commands(ipc::CommandTable& t) {
    // Argument descriptions used by several commands. The strings are the names the page sends, so
    // changing one here changes it for each command that uses it.
    const Arg<std::string> id{"id"};
    const OptArg<std::string> cursor{"cursor"};
    const OptArg<std::string> period{"period"};
    const OptArg<std::uint32_t> limit{"limit"};
    const Arg<std::string> nickname{"nickname"};
    // Arrives as one of the names listed in json_enum: "post", "comment" or "profile".
    const Arg<ReportTarget> target{"target"};

    // The descriptions after the function follow the order of its parameters, with OptArg where
    // the parameter is a std::optional. The feed takes one object under "query", whose fields are
    // those of FeedQuery.
    t.task("social_feed", &social_feed, Arg<FeedQuery>{"query"});
    t.task("social_bookmarks", &social_bookmarks, cursor);
    t.task("social_post", &social_post, id);
    t.task("social_view_post", &social_view_post, id);
    t.task("social_create_post", &social_create_post, Arg<Value>{"post"});
    t.task("social_delete_post", &social_delete_post, id);
    t.task("social_like_post", &social_like_post, id, Arg<bool>{"liked"});
    t.task("social_bookmark_post", &social_bookmark_post, id, Arg<bool>{"bookmarked"});
    t.task("social_comments", &social_comments, id, cursor);
    t.task("social_add_comment", &social_add_comment, id, Arg<std::string>{"text"});
    t.task("social_delete_comment", &social_delete_comment, id);
    t.task("social_trending_posts", &social_trending_posts, period, limit);
    // Takes the same arguments as the trending posts, though the request goes out without a token.
    t.task("social_trending_tags", &social_trending_tags, period, limit);
    t.task("social_my_profile", &social_my_profile);
    t.task("social_update_profile", &social_update_profile, Arg<Value>{"profile"});
    t.task("social_profile", &social_profile, nickname);
    t.task("social_follow", &social_follow, nickname, Arg<bool>{"following"});
    t.task("social_followers", &social_followers, nickname, cursor);
    t.task("social_following", &social_following, nickname, cursor);
    t.task("social_search_profiles", &social_search_profiles, Arg<std::string>{"q"}, limit);
    t.task("social_suggested_profiles", &social_suggested_profiles, limit);
    // The page's name is "stolenFrom", which is also the member's name in the request body, while
    // the parameter is `stolen_from`.
    t.task("social_report", &social_report, target, id, Arg<std::vector<std::string>>{"reasons"},
           OptArg<std::string>{"stolenFrom"}, OptArg<std::string>{"comment"});
    t.task("social_report_status", &social_report_status, target, id);
    t.task("social_retract_report", &social_retract_report, target, id);
}

}  // namespace wrenfold::social
