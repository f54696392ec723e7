#pragma once

// The one in-memory accounts document and every change of it. Each
// operation holds the document lock for its whole read, change and save,
// and never waits on the network under it. Lock order: PROFILES_CONFIG,
// then MAIN_WINDOW.
//
// The commands below throw the SaveError of a write the disk refuses and
// leave the document as it was; background work (token upkeep, played
// time) saves with save_locked, which keeps its change for the next save.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/document/change.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/sync/lazy.hpp"
#include "platform/uuid.hpp"
#include "profile/model.hpp"

namespace wrenfold::util::window {
class Window;
}

namespace wrenfold::profile::profiles_manager {

// Loads "profiles.json" (defaults when there is none or it cannot be read)
// and adopts a legacy backend session.
ProfilesConfiguration load_profiles_config();

inline sync::Lazy<sync::Guarded<ProfilesConfiguration>, load_profiles_config> PROFILES_CONFIG;

// Saves the document for background work; call it while holding the lock.
// A failure is logged and the change stays in memory.
void save_locked(const ProfilesConfiguration& doc);

// The selected account with its tokens, for native use (the launch).
// Throws Error "No account is currently selected".
AnyProfile current_profile();
// The selected account in its outgoing form.
AnyProfile get_current_profile();
std::vector<AnyProfile> get_all_accounts();
bool account_exist(const std::string& name);
void add_free_account(const std::string& name);
void rename_free_account(const Uuid& uuid, const std::string& new_name);
void remove_account(const Uuid& uuid, const std::shared_ptr<util::window::Window>& window);
void swap_accounts(std::uint64_t index1, std::uint64_t index2);
void set_current_profile(const std::optional<Uuid>& uuid, const std::shared_ptr<util::window::Window>& window);
void add_microsoft_account(MicrosoftProfile profile);

void store_wrenfold_profile(WrenfoldProfile profile);
// Removes the backend account (only one that `only_if` accepts, when given),
// saves, re-selects and sends the events. Returns whether one was removed.
// A background sign-out logs a refused write and keeps the removal.
bool remove_wrenfold_profile(const std::function<bool(const WrenfoldProfile&)>& only_if = {},
                             document::IfWriteFails if_fails = document::IfWriteFails::Throw);
std::optional<WrenfoldProfile> wrenfold_profile();
// On a document the caller holds: updates the backend account of the same
// id (keeping its play statistics), or replaces any other backend account
// by this one, appended. Returns the appended account.
std::optional<AnyProfile> upsert_wrenfold(ProfilesConfiguration& doc, WrenfoldProfile profile);

void forget_textures(const Uuid& uuid);
// Sends `image` as the Microsoft account's new skin (POST "/minecraft/profile/skins"
// as a multipart form, one attempt). Throws the request's ApiError.
boost::asio::awaitable<void> upload_skin_bytes(std::string access_token, std::string image, std::string variant);
std::string get_microsoft_oauth_url();

// Sends an account in its outgoing form to the main window.
void emit_profile(std::string_view event, const AnyProfile& account);
void emit_to_main_window(std::string_view event, const std::string& payload_json);

// Reads "profiles.json" again, as a new process would.
void TEST_reload();

}  // namespace wrenfold::profile::profiles_manager

namespace wrenfold::profile {
using profiles_manager::PROFILES_CONFIG;
}
