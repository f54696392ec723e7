/*
 * Ties the command names the page calls to the account operations. Most handlers here are thin
 * coroutines that pass their arguments to profiles_manager and hand back its result; the three
 * backend sign-in commands are registered directly from wrenfold_profile. No state is kept here,
 * and an exception from an operation leaves through the coroutine to whoever awaits it.
 */
#include "profile/commands.hpp"

#include "profile/profiles_manager.hpp"
#include "profile/wrenfold_profile.hpp"

namespace wrenfold::profile {

namespace {

namespace pm = profiles_manager;
namespace asio = boost::asio;
using Window = std::shared_ptr<util::window::Window>;

// The operations are short and synchronous; each command is a task so that
// the document lock is never taken on the window's thread.
asio::awaitable<std::vector<AnyProfile>> get_all_accounts_command() {
    co_return pm::get_all_accounts();
}
asio::awaitable<AnyProfile> get_current_profile_command() {
    co_return pm::get_current_profile();
}
// Without a profile the first account in the list is selected. The closing co_return is what makes
// a body with no other co_ keyword a coroutine.
asio::awaitable<void> set_current_profile_command(std::optional<Uuid> profile, Window window) {
    pm::set_current_profile(profile, window);
    co_return;
}
asio::awaitable<void> swap_accounts_command(ipc::Count index1, ipc::Count index2) {
    pm::swap_accounts(index1, index2);
    co_return;
}
asio::awaitable<bool> account_exist_command(std::string name) {
    co_return pm::account_exist(name);
}
asio::awaitable<void> add_free_account_command(std::string name) {
    pm::add_free_account(name);
    co_return;
}
// Arguments are taken by value, so they live in the coroutine's frame and do not depend on the
// caller's objects.
asio::awaitable<void> rename_free_account_command(Uuid uuid, std::string new_name) {
    pm::rename_free_account(uuid, new_name);
    co_return;
}
asio::awaitable<void> remove_account_command(Uuid uuid, Window window) {
    pm::remove_account(uuid, window);
    co_return;
}
asio::awaitable<std::string> get_microsoft_oauth_url_command() {
    co_return pm::get_microsoft_oauth_url();
}

}  // namespace

// The texts in Arg and OptArg are the argument names used by the page and need not match the C++
// parameters: "newName" fills new_name. They follow the order of the handler's parameters.
void register_commands(ipc::CommandTable& t) {
    t.task("get_all_accounts", &get_all_accounts_command);
    t.task("get_current_profile", &get_current_profile_command);
    t.task("set_current_profile", &set_current_profile_command, ipc::OptArg<Uuid>{"profile"}, ipc::CallingWindow{});
    t.task("swap_accounts", &swap_accounts_command, ipc::Arg<ipc::Count>{"index1"}, ipc::Arg<ipc::Count>{"index2"});
    t.task("account_exist", &account_exist_command, ipc::Arg<std::string>{"name"});
    t.task("add_free_account", &add_free_account_command, ipc::Arg<std::string>{"name"});
    t.task("rename_free_account", &rename_free_account_command, ipc::Arg<Uuid>{"uuid"},
           ipc::Arg<std::string>{"newName"});
    t.task("remove_account", &remove_account_command, ipc::Arg<Uuid>{"uuid"}, ipc::CallingWindow{});
    t.task("get_microsoft_oauth_url", &get_microsoft_oauth_url_command);
    t.task("wrenfold_login", &wrenfold_profile::wrenfold_login);
    t.task("wrenfold_logout", &wrenfold_profile::wrenfold_logout);
    t.task("wrenfold_account", &wrenfold_profile::wrenfold_account);
}

}  // namespace wrenfold::profile
