/*
 * Builds a Microsoft account from a finished sign-in and later renews its tokens. Both paths
 * gather the network replies first and fill in the account afterwards, so an error on the way
 * leaves no half-changed record. A failed renewal is turned into a RefreshFailure that says
 * whether a later try may help. The same record then serves a launch with its Minecraft token, or
 * the user interface as a copy without tokens.
 */
#include "profile/microsoft_profile.hpp"

#include <fmt/format.h>

#include "config/origins.hpp"
#include "platform/oauth2.hpp"
#include "profile/auth/minecraft.hpp"
#include "profile/auth/oauth.hpp"
#include "util/http/api_request.hpp"
#include "util/http/retry_policy.hpp"

namespace wrenfold::profile::microsoft_profile {

namespace asio = boost::asio;
using util::http::ApiError;

namespace {

// Failures worth trying again later: the services could not be reached, or
// said they are busy or broken (429, 5xx).
bool is_transient(const std::exception_ptr& e) {
    try {
        // Rethrowing is the way to get at the type behind an exception_ptr. Anything other than an
        // ApiError counts as lasting.
        std::rethrow_exception(e);
    } catch (const ApiError& error) {
        return util::http::transient_failure(error.innermost());
    } catch (...) {
        return false;
    }
}

}  // namespace

asio::awaitable<MicrosoftProfile> MicrosoftProfile::make(const oauth2::TokenResponse& token,
                                                         const auth::minecraft::MinecraftToken& login) {
    // Taken before the profile request, so the time that request needs is not added to the tokens'
    // lifetime.
    const DateTime t = DateTime::now();
    const std::int64_t lifetime = login.expires_in;
    auto req = util::http::ApiRequest("GET", config::origins::require("minecraft_services") + "/minecraft/profile")
                   .bearer(login.access_token)
                   .carries_credentials();
    req.context = "Fetch Minecraft profile";
    const auto info = co_await std::move(req).json<wrenfold::model::mojang_account_info::MojangAccountInfo>();
    // Must come before the refresh token is dereferenced below. Since it follows the request, a
    // failed profile fetch is reported ahead of a missing refresh token.
    if (!token.refresh_token) throw Error("Microsoft token response did not include a refresh_token", ErrorKind::Unreadable);
    MicrosoftProfile p;
    p.username = info.name;
    p.unique_id = info.id;
    p.minecraft_token = {login.access_token, t.plus_seconds(lifetime)};
    p.microsoft_token = {token.access_token, *token.refresh_token, t.plus_seconds(lifetime)};
    p.skins = info.skins;
    p.invalid_token = false;
    p.played_time = 0;
    p.created_at = DateTime::now();
    co_return p;
}

// Runs in two steps, each with its own error text: new Microsoft tokens first, then a Minecraft
// login with the access token just received. The members are written only after both replies have
// passed their checks.
asio::awaitable<void> MicrosoftProfile::refresh() {
    std::optional<auth::oauth::RefreshTokenResponse> reply;
    std::exception_ptr failure;
    try {
        reply = co_await auth::oauth::refresh_token(microsoft_token.refresh_token);
    } catch (...) {
        failure = std::current_exception();
    }
    // A transient failure keeps its plain cause; a lasting one also carries the username, which
    // RefreshFailure uses to ask for a new sign-in.
    if (failure)
        throw RefreshFailure(fmt::format("Refresh token error: {}", error_text(failure)),
                             is_transient(failure), classify(failure), username);

    std::optional<auth::minecraft::MinecraftToken> login;
    try {
        login = co_await auth::minecraft::MinecraftToken::login_with_microsoft(reply->access_token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw RefreshFailure(fmt::format("Microsoft login error: {}", error_text(failure)),
                             is_transient(failure), classify(failure), username);

    // A reply without these fields is treated as a refusal, not a network failure: network is
    // false, so the page is told to sign in again.
    if (!reply->refresh_token)
        throw RefreshFailure("Microsoft refresh_token is not present.", false, {ErrorKind::Unreadable, 0},
                             username);
    if (!reply->expires_in)
        throw RefreshFailure("Microsoft expires_in is not present.", false, {ErrorKind::Unreadable, 0},
                             username);
    // One clock reading serves both tokens, each with its own lifetime. At 12:00:00, an expires_in
    // of 3600 gives an expiry of 13:00:00.
    const DateTime now = DateTime::now();
    microsoft_token = {reply->access_token, *reply->refresh_token, now.plus_seconds(*reply->expires_in)};
    minecraft_token = {login->access_token, now.plus_seconds(login->expires_in)};
    // Usable tokens again: the account needs no new sign-in.
    invalid_token = false;
}

// Works on a copy, so the stored account keeps its tokens.
MicrosoftProfile MicrosoftProfile::redacted() const {
    MicrosoftProfile copy = *this;
    copy.minecraft_token.access_token.clear();
    copy.microsoft_token.access_token.clear();
    copy.microsoft_token.refresh_token.clear();
    return copy;
}

AuthProfile MicrosoftProfile::auth_profile() const {
    return {username, unique_id, minecraft_token.access_token};
}

}  // namespace wrenfold::profile::microsoft_profile
