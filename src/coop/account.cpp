#include "coop/account.hpp"

#include "platform/sync/guarded.hpp"

namespace wrenfold::coop {

namespace {

sync::Guarded<AccountSource> source;

AccountSource current_source() {
    return *source.lock();
}

}  // namespace

void set_account_source(AccountSource s) {
    *source.lock() = std::move(s);
}

boost::asio::awaitable<std::optional<std::string>> access_token() {
    const AccountSource s = current_source();
    if (!s.access_token) co_return std::nullopt;
    co_return co_await s.access_token();
}

bool is_signed_in() {
    const AccountSource s = current_source();
    return s.is_signed_in && s.is_signed_in();
}

boost::asio::awaitable<std::optional<Account>> account() {
    const AccountSource s = current_source();
    if (!s.account) co_return std::nullopt;
    co_return co_await s.account();
}

std::optional<Account> current_account() {
    const AccountSource s = current_source();
    if (!s.current) return std::nullopt;
    return s.current();
}

}  // namespace wrenfold::coop
