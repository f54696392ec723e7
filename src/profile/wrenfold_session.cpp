// The backend account's access token over time, and the legacy session file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "config/folders.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/text.hpp"
#include "profile/profiles_manager.hpp"
#include "profile/wrenfold_profile.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::profile::wrenfold_profile {

namespace asio = boost::asio;
namespace pm = profiles_manager;

namespace {

// The logger is looked up on the first call and the same one is returned afterwards.
const auto& logger() {
    static const auto log = log::get("profile::wrenfold_profile");
    return log;
}

// A token counts as live only while more than 60 seconds of it remain, so one with 45 seconds left
// is refreshed rather than sent on a request that might arrive after its end.
constexpr std::int64_t kValidityMarginSeconds = 60;
// For this long after a failed refresh, callers get no token instead of each sending another
// request.
constexpr std::int64_t kRefreshPauseSeconds = 60;

// Held across the refresh request: one refresh at a time in the process.
runtime::AsyncMutex& refresh_lock() {
    // Allocated once and never deleted, so the lock stays valid for coroutines that still run
    // while static objects are destroyed at exit.
    static auto* lock = new runtime::AsyncMutex;
    return *lock;
}

// The time of the last refresh that failed other than by a rejection.
sync::Guarded<std::optional<DateTime>>& last_refresh_failure() {
    static auto* last = new sync::Guarded<std::optional<DateTime>>;
    return *last;
}

struct RefreshBody {
    std::string grant_type;
    std::string refresh_token;

    static constexpr std::string_view json_name = "RefreshBody";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&RefreshBody::grant_type>("grantType"),
                          field<&RefreshBody::refresh_token>("refreshToken")};
    }
};

// Of these, take_legacy_session needs the nickname and an access token that names a subject; the
// others are carried over as found.
struct LegacyIdentityFile {
    std::optional<std::string> access_token;
    std::optional<DateTime> access_token_expires_at;
    std::optional<std::string> refresh_token;
    std::optional<DateTime> refresh_token_expires_at;
    std::optional<std::string> nickname;
    std::optional<std::string> email;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "LegacyIdentityFile";
    static constexpr auto json_fields() {
        using json::field;
        using L = LegacyIdentityFile;
        return std::tuple{field<&L::access_token>("access_token"),
                          field<&L::access_token_expires_at>("access_token_expires_at"),
                          field<&L::refresh_token>("refresh_token"),
                          field<&L::refresh_token_expires_at>("refresh_token_expires_at"),
                          field<&L::nickname>("nickname"), field<&L::email>("email")};
    }
};

// The token is taken by value so that the coroutine frame owns it; a reference could dangle once
// the coroutine suspends.
asio::awaitable<TokenResponse> refresh_request(std::string refresh_token) {
    const std::string url = base_url() + "/oauth/token";
    const RefreshBody body{"REFRESH_TOKEN", std::move(refresh_token)};
    auto request = util::http::ApiRequest("POST", url).json_body(body).carries_credentials();
    request.context = std::string(kRequestLabel);
    util::http::credential_allowed(kRequestLabel, url, "refresh token", util::http::Credential::Required);
    co_return co_await std::move(request).json<TokenResponse>();
}

// 400, 401 and 403 mean the service no longer takes the refresh token.
bool rejected(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const util::http::ApiError& e) {
        const util::http::ApiError& last = e.innermost();
        using Kind = util::http::ApiError::Kind;
        // Only an error that carries an HTTP status can be a rejection; with any other kind the
        // token may still be good and the session is kept.
        if (last.kind() != Kind::Status && last.kind() != Kind::StatusHinted) return false;
        const auto status = last.status();
        return status == 400 || status == 401 || status == 403;
    } catch (...) {
        return false;
    }
}

// The stored backend account still holds the session whose refresh token was
// `started_from`: a sign-out or a new sign-in during the refresh wins.
bool same_session(const WrenfoldProfile& stored, const Uuid& id, const std::string& started_from) {
    // The id alone is not enough: the same account signed in again has the same id but another
    // refresh token.
    return stored.unique_id == id && stored.session.refresh_token == started_from;
}

// Signs out the account whose session began the refresh, not one signed in since.
void sign_out_session(const Uuid& id, const std::string& started_from) {
    // Work of the background refresh: a refused write keeps the sign-out for the next save.
    if (pm::remove_wrenfold_profile([&](const WrenfoldProfile& p) { return same_session(p, id, started_from); },
                                    document::IfWriteFails::Log))
        emit_changed(std::nullopt);
}

// Puts the new tokens into the stored account unless it is no longer the one
// the refresh began with.
bool store_refreshed(const Uuid& id, const std::string& started_from, const TokenResponse& reply) {
    // Held through the search, the change and the save, so the account cannot be swapped between
    // the check and the write.
    auto doc = PROFILES_CONFIG->lock();
    for (auto& a : doc->accounts) {
        WrenfoldProfile* stored = a.wrenfold();
        if (!stored || !same_session(*stored, id, started_from)) continue;
        // Tokens and expiry times are replaced as one set, so those stored together come from the
        // same reply.
        stored->session = {reply.access_token, reply.expires_at, reply.refresh_token, reply.refresh_token_expires_at};
        pm::save_locked(*doc);
        return true;
    }
    // Tells access_token that its reply belongs to a session that is no longer stored.
    return false;
}

// The whole file, or nothing when it cannot be read (above all: there is none).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before it delivered anything, so the same read is
            // tried again.
            if (errno == EINTR) continue;
            ::close(fd);
            // What was gathered so far is discarded, so the caller does not parse a file cut
            // short.
            return std::nullopt;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

// A past time lets a test reach the end of the pause without waiting; passing nothing lifts the
// pause.
void TEST_set_last_refresh_failure(std::optional<DateTime> at) {
    last_refresh_failure().replace(at);
}

// Looks only at the stored account and never starts a refresh. A token without a recorded expiry
// is not returned, since its remaining life cannot be judged.
std::optional<std::string> live_access_token() {
    const std::optional<WrenfoldProfile> stored = pm::wrenfold_profile();
    if (!stored) return std::nullopt;
    const WrenfoldSession& s = stored->session;
    if (!s.access_token || !s.access_token_expires_at) return std::nullopt;
    // A token that expires at 12:10:00 is returned until just before 12:09:00; at 12:09:00 exactly
    // the comparison fails.
    if (s.access_token_expires_at->plus_seconds(-kValidityMarginSeconds) > DateTime::now()) return s.access_token;
    return std::nullopt;
}

// Tries the stored token first and takes the lock only when that one is not live, so ordinary
// calls do not wait for each other. No result can mean signed out, paused after a failure, or
// refused; a failed refresh request is logged here and not thrown to the caller.
asio::awaitable<std::optional<std::string>> access_token() {
    if (auto live = live_access_token()) co_return live;
    // The guard lives until the coroutine ends, so the next waiter resumes only after the new
    // tokens are stored or the failure time is recorded.
    const runtime::AsyncMutex::Guard refreshing = co_await refresh_lock().lock();
    // Whoever held the lock before may have refreshed already.
    if (auto live = live_access_token()) co_return live;
    {
        const std::optional<DateTime> failed_at = last_refresh_failure().copy();
        // After a failure at 12:00:00, calls up to 12:00:59 return nothing and one at 12:01:00
        // tries again. The check sits behind the lock so that callers who waited during a failing
        // refresh see its time.
        if (failed_at && failed_at->plus_seconds(kRefreshPauseSeconds) > DateTime::now()) co_return std::nullopt;
    }
    const std::optional<WrenfoldProfile> account = pm::wrenfold_profile();
    if (!account || !account->session.refresh_token) co_return std::nullopt;
    // This copy marks the session the refresh began with; after the await it is compared with the
    // stored one, which may have changed meanwhile.
    const std::string started_from = *account->session.refresh_token;
    const auto& refresh_expiry = account->session.refresh_token_expires_at;
    // An expired refresh token ends the session without a request. When no expiry is recorded, the
    // token is sent and the service decides.
    if (refresh_expiry && *refresh_expiry <= DateTime::now()) {
        logger()->info("wrenfold: refresh token expired, signing out");
        sign_out_session(account->unique_id, started_from);
        co_return std::nullopt;
    }

    std::optional<TokenResponse> reply;
    std::exception_ptr failure;
    try {
        // A copy is given away because started_from is still needed below to recognise the
        // session.
        std::string refresh_token = started_from;
        TokenResponse refreshed = co_await refresh_request(std::move(refresh_token));
        reply = std::move(refreshed);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (rejected(failure)) {
            logger()->info("wrenfold: refresh token rejected, signing out: {}", error_text(failure));
            sign_out_session(account->unique_id, started_from);
            co_return std::nullopt;
        }
        // Starts the pause checked above. The refresh token stays stored, so a later call can try
        // it again.
        last_refresh_failure().replace(DateTime::now());
        logger()->warn("wrenfold: token refresh failed, keeping the session: {}", error_text(failure));
        co_return std::nullopt;
    }
    if (store_refreshed(account->unique_id, started_from, *reply)) co_return reply->access_token;
    // Signed out or signed in anew meanwhile: the stored account decides.
    co_return live_access_token();
}

// Unlike sign_out_session, this sets no condition on the session and emits the change whether or
// not an account was removed.
void sign_out_locally() {
    pm::remove_wrenfold_profile();
    emit_changed(std::nullopt);
}

// The file is kept only when `adopt` returns false. Content that does not parse, or that lacks
// what an account needs, is removed without calling `adopt`.
std::optional<WrenfoldProfile> take_legacy_session(const std::function<bool(const WrenfoldProfile&)>& adopt) {
    const std::filesystem::path path = config::folders::FILE_UTIL->launcher_dir / "identity.json";
    const std::optional<std::string> content = read_whole(path);
    if (!content) return std::nullopt;

    std::optional<LegacyIdentityFile> legacy;
    try {
        legacy = json::from_text<LegacyIdentityFile>(*content);
    } catch (const json::Error& e) {
        logger()->warn("wrenfold: {} is unreadable ({}); dropping it", path.string(), e.what());
    }
    std::optional<WrenfoldProfile> account;
    if (legacy && legacy->nickname && legacy->access_token) {
        // The file holds no account id, so it is taken from the access token's subject; without
        // one there is no account to adopt.
        if (const std::optional<Uuid> id = subject_of(*legacy->access_token)) {
            account.emplace();
            account->username = *legacy->nickname;
            account->unique_id = *id;
            account->created_at = DateTime::now();
            account->email = legacy->email;
            account->session = {legacy->access_token, legacy->access_token_expires_at, legacy->refresh_token,
                                legacy->refresh_token_expires_at};
        }
    }
    // A session that could not be saved stays in its file for the next start.
    if (account && !adopt(*account)) return std::nullopt;
    // With an error code the removal does not throw: by now the account may be adopted, and a file
    // that stays behind must not undo that. It would be read again by the next call.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) logger()->warn("wrenfold: could not remove {}: {}", path.string(), text::os_error(ec));
    return account;
}

}  // namespace wrenfold::profile::wrenfold_profile
