/*
 * Refreshes Microsoft account tokens on copies of the accounts, then merges the results into the
 * shared document. The document lock is held only to copy or to merge and save, not across a
 * co_await, so network waits do not block other users of the accounts. The stored account can
 * change in between, so both the batch and the single-account path remember the refresh token they
 * began with, and merge_locked compares it before writing.
 */
#include "profile/token_upkeep.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime/group.hpp"
#include "profile/profiles_manager.hpp"

namespace wrenfold::profile::token_upkeep {

namespace asio = boost::asio;

namespace {

const auto& logger() {
    static const auto log = log::get("profile::token_upkeep");
    return log;
}

struct Refreshed {
    std::optional<MicrosoftProfile> record;  // set when it changed
    std::string started_from;                // the refresh token the refresh began with
};

asio::awaitable<Refreshed> refresh_one(AnyProfile account) {
    MicrosoftProfile* m = account.microsoft();
    if (!m || !needs_refresh(*m, DateTime::now())) co_return Refreshed{};
    Refreshed out{std::nullopt, m->microsoft_token.refresh_token};
    // Only RefreshFailure is handled here. Anything else escapes and reaches the batch as an empty
    // result, which it logs without touching the account.
    try {
        co_await m->refresh();
        logger()->info("Refreshed Microsoft account {}", m->username);
        out.record = std::move(*m);
    } catch (const microsoft_profile::RefreshFailure& f) {
        // A network failure leaves record empty, so nothing is written back and a later batch can
        // try the account again.
        if (f.network()) {
            logger()->warn("Could not reach Microsoft to refresh {}: {}", m->username, f.what());
        } else {
            m->invalid_token = true;
            logger()->warn("Set invalid token for account: {}", m->username);
            logger()->error("Error refreshing Microsoft account {}: {}", m->username, f.what());
            out.record = std::move(*m);
        }
    }
    co_return out;
}

// Puts the tokens and the mark of `result` into the stored account, unless it
// is gone or its refresh token has changed since the refresh began (a newer
// sign-in or refresh won). Call it holding the document lock.
bool merge_locked(ProfilesConfiguration& doc, const MicrosoftProfile& result, const std::string& started_from) {
    for (auto& a : doc.accounts) {
        if (a.unique_id() != result.unique_id) continue;
        MicrosoftProfile* stored = a.microsoft();
        // Say the refresh began with r1 and a sign-in has since stored r2: the result is stale,
        // and writing it would overwrite the newer tokens.
        if (!stored || stored->microsoft_token.refresh_token != started_from) return false;
        stored->minecraft_token = result.minecraft_token;
        stored->microsoft_token = result.microsoft_token;
        stored->invalid_token = result.invalid_token;
        return true;
    }
    return false;
}

}  // namespace

bool needs_refresh(const MicrosoftProfile& account, const DateTime& now) {
    if (account.minecraft_token.expires_at < now) return true;
    return account.microsoft_token.expires_at < now;
}

asio::awaitable<void> refresh_microsoft_accounts(sync::Guarded<ProfilesConfiguration>& config) {
    const std::vector<AnyProfile> accounts = config.lock()->accounts;
    std::vector<std::function<asio::awaitable<Refreshed>()>> jobs;
    for (const auto& a : accounts) jobs.emplace_back([a] { return refresh_one(a); });
    // Three accounts give a limit of 3; no accounts still give 1, so the limit is never zero.
    const std::ptrdiff_t all = std::max<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(jobs.size()));
    const auto results = co_await runtime::run_bounded_settled(std::move(jobs), all);

    std::vector<const Refreshed*> changed;
    for (const auto& r : results) {
        if (!r) {
            logger()->error("Error refreshing a Microsoft account: the refresh failed unexpectedly");
            continue;
        }
        if (r->record) changed.push_back(&*r);
    }
    if (changed.empty()) co_return;
    auto doc = config.lock();
    bool any = false;
    // The |= does not short-circuit, so each merge runs even after one has succeeded.
    for (const Refreshed* r : changed) any |= merge_locked(*doc, *r->record, r->started_from);
    if (any) profiles_manager::save_locked(*doc);
}

asio::awaitable<std::string> microsoft_access_token(Uuid uuid) {
    std::optional<MicrosoftProfile> copy;
    {
        auto doc = PROFILES_CONFIG->lock();
        for (const auto& a : doc->accounts)
            if (a.unique_id() == uuid) {
                if (const auto* m = a.microsoft()) copy = *m;
                if (copy) break;
            }
    }
    if (!copy) throw Error("Microsoft аккаунт не найден", ErrorClass{.reason = "err.account.microsoftGone"});
    // Unlike needs_refresh, only the Minecraft token counts here: an expired Microsoft token alone
    // does not cause a refresh.
    if (!(copy->minecraft_token.expires_at < DateTime::now())) co_return copy->minecraft_token.access_token;
    // Saved first because refresh works on copy and may replace this very token, after which
    // merge_locked could not match the stored account.
    const std::string started_from = copy->microsoft_token.refresh_token;
    co_await copy->refresh();  // RefreshFailure carries the message
    {
        auto doc = PROFILES_CONFIG->lock();
        if (merge_locked(*doc, *copy, started_from)) profiles_manager::save_locked(*doc);
    }
    co_return copy->minecraft_token.access_token;
}

}  // namespace wrenfold::profile::token_upkeep
