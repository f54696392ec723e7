/*
 * Stands in for the account backend over local HTTP and for the user's browser, so sign-in can run
 * end to end in a test. An authorize request yields a one-time code, the token route trades the
 * code or a refresh token for a new pair, and the profile route accepts the access tokens held in
 * a set. The browser half receives the URLs the program opens and visits each on its own thread.
 * In both classes one mutex guards the state that tests adjust while requests are running.
 */
#include "support/accounts/backend_fake.hpp"

#include <map>

#include <fmt/format.h>

#include "config/origins.hpp"
#include "platform/base64/base64.hpp"
#include "platform/date_time.hpp"
#include "platform/desktop/open.hpp"
#include "platform/error.hpp"
#include "platform/json/codec.hpp"
#include "platform/oauth2.hpp"
#include "platform/text.hpp"

namespace wrenfold::testing::accounts {

using http::CapturedRequest;
using http::Reply;

namespace {

std::string route(std::string_view path) {
    return std::string(BackendFake::kBase) + std::string(path);
}

// Gives an empty string when the value is not an object, the key is absent or the member is not a
// string, so handlers treat malformed fields as unknown values instead of throwing.
std::string string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.is_object() ? v.find(key) : nullptr;
    return m && m->is_string() ? m->as_string() : std::string();
}

Reply invalid_grant() {
    return Reply::json(R"({"error":"invalid_grant"})", 400);
}

// The scheme is matched with exact case, and 7 is the length of "Bearer " with its space. A
// missing or different header gives an empty token.
std::string bearer_of(const CapturedRequest& r) {
    const auto h = r.header("authorization");
    if (!h || !h->starts_with("Bearer ")) return {};
    return h->substr(7);
}

}  // namespace

// Builds a token of three dot-separated parts: the prefix with the tag, the encoded JSON payload,
// and a fixed ending. The same subject and tag give the same token, so uniqueness has to come from
// the tag.
std::string BackendFake::token_for_subject(std::string_view subject, std::string_view tag) {
    const std::string payload = json::to_text(std::map<std::string, std::string>{
        {"sub", std::string(subject)}, {"tag", std::string(tag)}});
    return fmt::format("{}{}.{}.c2ln", kFakeTokenPrefix, tag,
                       base64::encode(payload, base64::Variant::UrlSafeUnpadded));
}

// The origin is replaced before any route is set, and the handlers capture this, so the object
// must stay at one address while the server can call them.
BackendFake::BackendFake() {
    config::origins::replace("backend", server.origin());

    server.handle(route("/oauth/authorize"), [this](const CapturedRequest& r) {
        auto q = parse_form(r.query);
        if (q["client_id"] != "wrenfold-launcher" || q["code_challenge_method"] != "S256" ||
            q["code_challenge"].empty() || !q["redirect_uri"].starts_with("http://127.0.0.1:"))
            return Reply::status(400, "bad authorize request");
        std::lock_guard g(mutex_);
        const std::string back = q["redirect_uri"] + "?";
        // A refusal still redirects, carrying the state back, so the client learns of it through
        // its callback and not from an HTTP error here.
        if (deny_)
            return Reply::redirect(302, back + "error=access_denied&state=" + text::percent_encode(q["state"]));
        const std::string code = issue("c");
        codes_[code] = Grant{q["code_challenge"], q["redirect_uri"]};
        return Reply::redirect(302, back + "code=" + text::percent_encode(code) +
                                        "&state=" + text::percent_encode(q["state"]));
    });

    server.handle(route("/oauth/token"), [this](const CapturedRequest& r) {
        json::Value body;
        try {
            body = json::parse(r.body);
        } catch (const json::Error&) {
            return Reply::status(400, "not JSON");
        }
        const std::string grant = string_member(body, "grantType");
        // A unique_lock is needed because the refresh branch lets go of the mutex while it sleeps.
        std::unique_lock g(mutex_);
        if (grant == "AUTHORIZATION_CODE") {
            const auto it = codes_.find(string_member(body, "code"));
            if (it == codes_.end()) return invalid_grant();
            // Copied before the erase, which invalidates the iterator. Since the erase comes
            // before the checks, a wrong verifier or redirect also uses up the code, and a
            // corrected retry gets invalid_grant.
            const Grant expected = it->second;
            codes_.erase(it);  // a code works once
            if (oauth2::s256_challenge(string_member(body, "codeVerifier")) != expected.challenge ||
                string_member(body, "redirectUri") != expected.redirect_uri)
                return invalid_grant();
            return token_reply();
        }
        if (grant == "REFRESH_TOKEN") {
            // Counted before the delay, so a test can see a refresh that is still in flight.
            ++refresh_requests_;
            const auto delay = refresh_delay_;
            if (delay.count() > 0) {
                // Sleeping without the lock lets other requests and the setters proceed. The
                // failure setting is read after relocking, so a change made during the delay
                // applies to this request.
                g.unlock();
                std::this_thread::sleep_for(delay);
                g.lock();
            }
            if (refresh_failure_) return Reply::json(R"({"error":"refused"})", *refresh_failure_);
            // Refresh tokens rotate: erase returns 0 for one that is unknown or already spent. If
            // two requests present the same token, the first gets a new pair and the second a 401.
            // The forced failure above returns earlier and leaves the token usable.
            if (!refresh_.erase(string_member(body, "refreshToken"))) return Reply::json(R"({"error":"invalid_grant"})", 401);
            return token_reply();
        }
        return Reply::status(400, "unknown grant");
    });

    server.handle(route("/me"), [this](const CapturedRequest& r) {
        // No lock is held here because valid_access_token takes it. Acceptance is plain set
        // membership, so the expiry time sent to the client plays no part.
        if (!valid_access_token(bearer_of(r))) return Reply::json(R"({"error":"unauthorized"})", 401);
        return Reply::json(fmt::format(R"({{"nickname":"{}","email":"{}","id":"{}"}})", nickname(), email(),
                                       account_id()));
    });

    server.handle(route("/oauth/revoke"), [this](const CapturedRequest& r) {
        std::string token;
        try {
            token = string_member(json::parse(r.body), "refreshToken");
        } catch (const json::Error&) {
            return Reply::status(400, "not JSON");
        }
        std::lock_guard g(mutex_);
        // Erasing an unknown token does nothing, and the reply is still 204. The token is recorded
        // either way, as an empty string if the body had none.
        refresh_.erase(token);
        revoked_.push_back(token);
        return Reply::status(204);
    });
}

BackendFake::~BackendFake() {
    config::origins::replace("backend", std::nullopt);
}

std::string BackendFake::base_url() const {
    return server.origin() + std::string(kBase);
}

// Call with mutex_ held. One counter serves all kinds, so numbers never repeat between them:
// starting from 0, a first sign-in gets code c1, access token a2 and refresh token r3, each after
// the prefix.
std::string BackendFake::issue(std::string_view kind) {
    std::string token = kind == "a" ? token_for_subject(account_id(), fmt::format("a{}", ++counter_))
                                    : fmt::format("{}{}{}", kFakeTokenPrefix, kind, ++counter_);
    issued_.push_back(token);
    return token;
}

// Call with mutex_ held. Both expiry times are measured from a single reading of the clock.
Reply BackendFake::token_reply() {
    const std::string access = issue("a"), refresh = issue("r");
    access_.insert(access);
    refresh_.insert(refresh);
    last_access_ = access;
    const DateTime now = DateTime::now();
    std::string body = fmt::format(
        R"({{"accessToken":"{}","expiresAt":"{}","refreshToken":"{}","refreshTokenExpiresAt":"{}","tokenType":"Bearer"}})",
        access, now.plus_seconds(access_expires_in_).to_string(), refresh,
        now.plus_seconds(refresh_expires_in_).to_string());
    // The edit changes only the text sent; the sets keep the original tokens, so a token swapped
    // in here must be registered through the accept methods to work. It runs under mutex_ and
    // should not call this object's locking methods.
    if (edit_) body = edit_(std::move(body));
    return Reply::json(std::move(body));
}

void BackendFake::set_access_expires_in(std::int64_t seconds) {
    std::lock_guard g(mutex_);
    access_expires_in_ = seconds;
}
void BackendFake::set_refresh_expires_in(std::int64_t seconds) {
    std::lock_guard g(mutex_);
    refresh_expires_in_ = seconds;
}
void BackendFake::deny_authorization(bool deny) {
    std::lock_guard g(mutex_);
    deny_ = deny;
}
// An empty optional brings back normal refreshing.
void BackendFake::fail_refresh_with(std::optional<std::uint16_t> status) {
    std::lock_guard g(mutex_);
    refresh_failure_ = status;
}
void BackendFake::delay_refresh(std::chrono::milliseconds delay) {
    std::lock_guard g(mutex_);
    refresh_delay_ = delay;
}
void BackendFake::edit_token_replies(std::function<std::string(std::string)> edit) {
    std::lock_guard g(mutex_);
    edit_ = std::move(edit);
}
// Adds a token that was not handed out here, so it does not appear in issued().
void BackendFake::accept_access_token(const std::string& token) {
    std::lock_guard g(mutex_);
    access_.insert(token);
}
void BackendFake::accept_refresh_token(const std::string& token) {
    std::lock_guard g(mutex_);
    refresh_.insert(token);
}
bool BackendFake::valid_access_token(const std::string& token) const {
    std::lock_guard g(mutex_);
    return access_.contains(token);
}
int BackendFake::refresh_requests() const {
    std::lock_guard g(mutex_);
    return refresh_requests_;
}
std::vector<std::string> BackendFake::revoked() const {
    std::lock_guard g(mutex_);
    return revoked_;
}
std::vector<std::string> BackendFake::issued() const {
    std::lock_guard g(mutex_);
    return issued_;
}
std::string BackendFake::last_access_token() const {
    std::lock_guard g(mutex_);
    return last_access_;
}

ScriptedBrowser::ScriptedBrowser() {
    desktop::set_url_opener([this](const std::string& url) { open(url); });
}

// The opener is cleared first so that no new visit starts through it. The threads are then moved
// out under the lock but joined without it, because each one needs mutex_ to store its visit and
// would otherwise never finish.
ScriptedBrowser::~ScriptedBrowser() {
    desktop::set_url_opener({});
    std::vector<std::thread> threads;
    {
        std::lock_guard g(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

void ScriptedBrowser::open(const std::string& url) {
    std::lock_guard g(mutex_);
    // A forced failure throws before the URL is recorded, whereas a closed browser records it and
    // just makes no visit.
    if (failure_) throw Error(*failure_);
    opened_.push_back(url);
    changed_.notify_all();
    if (closed_) return;
    // The URL and hook are copied into the thread, so a later before_visit call affects only later
    // openings. The visit itself runs unlocked, leaving the other methods usable meanwhile.
    threads_.emplace_back([this, url, before = before_] {
        if (before) before(url);
        BrowserVisit visit = open_in_browser(url);
        std::lock_guard g(mutex_);
        visits_.push_back(std::move(visit));
        changed_.notify_all();
    });
}

void ScriptedBrowser::before_visit(std::function<void(const std::string&)> f) {
    std::lock_guard g(mutex_);
    before_ = std::move(f);
}
void ScriptedBrowser::stay_closed(bool closed) {
    std::lock_guard g(mutex_);
    closed_ = closed;
}
void ScriptedBrowser::fail_with(std::optional<std::string> text) {
    std::lock_guard g(mutex_);
    failure_ = std::move(text);
}
std::vector<std::string> ScriptedBrowser::opened() const {
    std::lock_guard g(mutex_);
    return opened_;
}
std::vector<BrowserVisit> ScriptedBrowser::visits() const {
    std::lock_guard g(mutex_);
    return visits_;
}
bool ScriptedBrowser::wait_for_visits(std::size_t count, std::chrono::seconds bound) const {
    std::unique_lock g(mutex_);
    // Opening a URL also signals changed_, so the predicate rechecks the visit count. The result
    // is true at once if enough visits are already stored, and false if the bound passes first.
    return changed_.wait_for(g, bound, [&] { return visits_.size() >= count; });
}

}  // namespace wrenfold::testing::accounts
