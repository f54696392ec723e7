/*
 * Keeps the shared accounts document and carries out the operations on it. An operation takes the
 * document's lock, makes its checks, opens a Change, edits the list or the selection and saves;
 * events for the page follow the save. Accounts leave for the page through outgoing(), which
 * strips their tokens, while current_profile and wrenfold_profile hand full copies to other code.
 * The selection is stored as a UUID, not a position, so reordering the list does not disturb it.
 */
#include "profile/profiles_manager.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "api/skin/skin.hpp"
#include "config/origins.hpp"
#include "platform/document/document.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "profile/auth/oauth.hpp"
#include "profile/wrenfold_profile.hpp"
#include "util/http/api_request.hpp"
#include "util/window/window.hpp"

namespace wrenfold::profile::profiles_manager {

namespace {

const auto& logger() {
    static const auto log = log::get("profile::profiles_manager");
    return log;
}

// Compares exactly, with upper and lower case distinct, and across all kinds of account. The
// caller holds the lock.
bool name_taken(const ProfilesConfiguration& doc, const std::string& name) {
    return std::ranges::any_of(doc.accounts, [&](const AnyProfile& a) { return a.username_ref() == name; });
}

// The pointer leads into the accounts vector: it is good only while the lock is held and until an
// entry is added or erased. Null means no such account.
AnyProfile* find(ProfilesConfiguration& doc, const Uuid& uuid) {
    for (auto& a : doc.accounts)
        if (a.unique_id() == uuid) return &a;
    return nullptr;
}

}  // namespace

ProfilesConfiguration load_profiles_config() {
    ProfilesConfiguration doc = document::load<ProfilesConfiguration>();
    // The callback answers whether the legacy session was taken over. It works on a copy of the
    // document, so when the save fails the loaded one is returned unchanged and the answer is
    // false.
    wrenfold_profile::take_legacy_session([&](const WrenfoldProfile& legacy) {
        ProfilesConfiguration adopted = doc;
        upsert_wrenfold(adopted, legacy);
        try {
            document::save(adopted);
        } catch (const std::exception& e) {
            logger()->warn("profiles: could not save the Wrenfold session from identity.json: {}", e.what());
            return false;
        }
        logger()->info("profiles: adopted the Wrenfold session from identity.json");
        doc = std::move(adopted);
        return true;
    });
    return doc;
}

void save_locked(const ProfilesConfiguration& doc) {
    document::save_or_log(doc);
}

void TEST_reload() {
    PROFILES_CONFIG->replace(load_profiles_config());
}

// A failed emit is logged and goes no further, because the change it announces has already been
// made and must not look failed to the caller.
void emit_to_main_window(std::string_view event, const std::string& payload_json) {
    try {
        util::window::emit_json(event, payload_json);
    } catch (const std::exception& e) {
        logger()->warn("profiles: failed to emit {}: {}", event, e.what());
    }
}

void emit_profile(std::string_view event, const AnyProfile& account) {
    emit_to_main_window(event, json::to_text(account.outgoing()));
}

// Returns a copy with its tokens, since a reference would outlive the lock. A selected UUID that
// matches no account throws, just as an empty list does.
AnyProfile current_profile() {
    auto doc = PROFILES_CONFIG->lock();
    if (const AnyProfile* a = find(*doc, doc->current_profile)) return *a;
    throw Error("No account is currently selected");
}

AnyProfile get_current_profile() {
    return current_profile().outgoing();
}

std::vector<AnyProfile> get_all_accounts() {
    auto doc = PROFILES_CONFIG->lock();
    std::vector<AnyProfile> out;
    out.reserve(doc->accounts.size());
    for (const auto& a : doc->accounts) out.push_back(a.outgoing());
    return out;
}

bool account_exist(const std::string& name) {
    // The temporary lock lasts until the end of the full expression, so it covers the whole
    // search.
    return name_taken(*PROFILES_CONFIG->lock(), name);
}

void add_free_account(const std::string& name) {
    auto doc = PROFILES_CONFIG->lock();
    // The name is checked under the same lock as the insertion, so no other caller can add it in
    // between. A taken name ends the call quietly, with no event and the selection unchanged.
    if (name_taken(*doc, name)) return;
    const AnyProfile account = FreeProfile::named(name);
    document::Change change(*doc);
    doc->current_profile = account.unique_id();
    doc->accounts.push_back(account);
    change.save();
    emit_profile("profile:created", account);
    emit_profile("profile:current", account);
}

void rename_free_account(const Uuid& uuid, const std::string& new_name) {
    // The account's own entry is left out of the name check, so renaming it to its present name is
    // no conflict. The checks all come before the Change, and each gives its own reason.
    auto doc = PROFILES_CONFIG->lock();
    for (const auto& a : doc->accounts)
        if (a.username_ref() == new_name && a.unique_id() != uuid)
            throw Error("Аккаунт с таким именем уже существует", ErrorClass{.reason = "acc.rename.taken"});
    AnyProfile* account = find(*doc, uuid);
    if (!account) throw Error("Аккаунт не найден", ErrorClass{.reason = "acc.rename.gone"});
    FreeProfile* offline = account->free();
    if (!offline) throw Error("Нельзя переименовать Microsoft аккаунт", ErrorClass{.reason = "acc.rename.notOffline"});
    document::Change change(*doc);
    offline->username = new_name;
    change.save();
}

// Works in three steps: erase and save under the lock, select the first remaining account, then
// announce the loss of a backend account. The inner block ends the lock before
// set_current_profile, which takes it itself.
void remove_account(const Uuid& uuid, const std::shared_ptr<util::window::Window>& window) {
    bool removed_backend = false;
    {
        auto doc = PROFILES_CONFIG->lock();
        // Has to be found out before the erase, when the account's kind can still be seen.
        removed_backend = std::ranges::any_of(
            doc->accounts, [&](const AnyProfile& a) { return a.wrenfold() && a.unique_id() == uuid; });
        document::Change change(*doc);
        std::erase_if(doc->accounts, [&](const AnyProfile& a) { return a.unique_id() == uuid; });
        // The list is never left empty here: removing the last account puts a new offline one in
        // its place and selects it.
        if (doc->accounts.empty()) {
            FreeProfile fresh = FreeProfile::make_default();
            doc->current_profile = fresh.unique_id;
            doc->accounts.emplace_back(std::move(fresh));
        }
        change.save();
    }
    try {
        // The removal is already saved at this point, so a failure to select is only logged.
        set_current_profile(std::nullopt, window);
    } catch (const std::exception& e) {
        logger()->warn("Failed to set current profile after account removal: {}", e.what());
    }
    if (removed_backend) wrenfold_profile::emit_changed(std::nullopt);
}

void swap_accounts(std::uint64_t index1, std::uint64_t index2) {
    auto doc = PROFILES_CONFIG->lock();
    const std::size_t len = doc->accounts.size();
    // With three accounts the valid indices are 0 to 2; an index of 3 is logged and nothing is
    // changed or saved.
    if (index1 >= len || index2 >= len) {
        logger()->warn("swap_accounts: out-of-range indices {},{} (len {})", index1, index2, len);
        return;
    }
    document::Change change(*doc);
    std::swap(doc->accounts[index1], doc->accounts[index2]);
    change.save();
}

void set_current_profile(const std::optional<Uuid>& uuid, const std::shared_ptr<util::window::Window>& window) {
    auto doc = PROFILES_CONFIG->lock();
    Uuid target;
    // A given UUID wins; without one the first account in the list is taken, and an empty list
    // throws before anything is changed.
    if (uuid) {
        target = *uuid;
    } else if (!doc->accounts.empty()) {
        target = doc->accounts.front().unique_id();
    } else {
        throw Error("No accounts available to select");
    }
    document::Change change(*doc);
    doc->current_profile = target;
    change.save();
    const AnyProfile* account = find(*doc, target);
    if (!account) return;
    const std::string payload = json::to_text(account->outgoing());
    if (window)
        window->emit("profile:current", payload);
    else
        util::window::emit_json("profile:current", payload);
}

// Signing in again to a known account replaces its entry. Only Microsoft entries with the same
// UUID are erased, and the new one goes to the end of the list, selected.
void add_microsoft_account(MicrosoftProfile profile) {
    auto doc = PROFILES_CONFIG->lock();
    logger()->debug("add_microsoft_account: {} {}", profile.username, profile.unique_id.to_string());
    document::Change change(*doc);
    std::erase_if(doc->accounts,
                  [&](const AnyProfile& a) { return a.microsoft() && a.unique_id() == profile.unique_id; });
    // The move must come after the erase, whose test still reads the UUID from profile. The list
    // then gets a copy, as account is needed again for the two events.
    const AnyProfile account = std::move(profile);
    doc->current_profile = account.unique_id();
    doc->accounts.push_back(account);
    change.save();
    emit_profile("profile:created", account);
    emit_profile("profile:current", account);
}

// Edits the document passed in and neither locks nor saves, so the caller does both as needed. An
// empty result means a stored account was updated in place; otherwise a copy of the appended
// account is returned.
std::optional<AnyProfile> upsert_wrenfold(ProfilesConfiguration& doc, WrenfoldProfile profile) {
    for (auto& a : doc.accounts) {
        if (!a.wrenfold() || a.unique_id() != profile.unique_id) continue;
        WrenfoldProfile& stored = *a.wrenfold();
        // Only these fields are taken over, so the entry keeps its place in the list and the rest
        // of its record.
        stored.username = std::move(profile.username);
        stored.unique_id = profile.unique_id;
        stored.email = std::move(profile.email);
        stored.session = std::move(profile.session);
        return std::nullopt;
    }
    // Signing in as a different backend user drops the earlier backend account, so this branch
    // ends with exactly one.
    std::erase_if(doc.accounts, [](const AnyProfile& a) { return a.wrenfold() != nullptr; });
    doc.accounts.emplace_back(std::move(profile));
    return doc.accounts.back();
}

void store_wrenfold_profile(WrenfoldProfile profile) {
    std::optional<AnyProfile> appended;
    {
        auto doc = PROFILES_CONFIG->lock();
        document::Change change(*doc);
        appended = upsert_wrenfold(*doc, std::move(profile));
        // Updating a known account leaves the user's selection alone; only an appended one becomes
        // current, and only then are events sent below.
        if (appended) doc->current_profile = appended->unique_id();
        change.save();
    }
    if (appended) {
        emit_profile("profile:created", *appended);
        emit_profile("profile:current", *appended);
    }
}

// An empty only_if matches each backend account. The test runs under the lock, on the stored
// record. The result is false, with nothing saved or announced, when no account matches.
bool remove_wrenfold_profile(const std::function<bool(const WrenfoldProfile&)>& only_if,
                             document::IfWriteFails if_fails) {
    const auto doomed = [&](const AnyProfile& a) {
        const WrenfoldProfile* w = a.wrenfold();
        return w && (!only_if || only_if(*w));
    };
    std::optional<AnyProfile> selected;
    {
        auto doc = PROFILES_CONFIG->lock();
        if (std::ranges::none_of(doc->accounts, doomed)) return false;
        document::Change change(*doc);
        std::erase_if(doc->accounts, doomed);
        // The selection moves only if the selected account was among those erased. With a selected
        // backend account followed by an offline one, the offline one is selected and announced;
        // had it been selected already, no "profile:current" would go out.
        if (!find(*doc, doc->current_profile) && !doc->accounts.empty()) {
            doc->current_profile = doc->accounts.front().unique_id();
            selected = doc->accounts.front();
        }
        change.save(if_fails);
    }
    if (selected) emit_profile("profile:current", *selected);
    emit_to_main_window("profile:removed", "null");
    return true;
}

std::optional<WrenfoldProfile> wrenfold_profile() {
    auto doc = PROFILES_CONFIG->lock();
    for (const auto& a : doc->accounts)
        if (const auto* w = a.wrenfold()) return *w;
    return std::nullopt;
}

// The name is copied out under the lock, and the cache is cleared after its release. An account no
// longer in the list is cleared by UUID alone, with no name.
void forget_textures(const Uuid& uuid) {
    std::optional<std::string> name;
    {
        auto doc = PROFILES_CONFIG->lock();
        if (const AnyProfile* a = find(*doc, uuid)) name = a->username();
    }
    api::skin::forget_cached_textures(uuid.to_string(), name);
}

// The parameters are taken by value and moved on, so the request owns the token and image while
// the coroutine is suspended. The file name sent is fixed, whatever the image was called, and the
// reply's body is not used.
boost::asio::awaitable<void> upload_skin_bytes(std::string access_token, std::string image, std::string variant) {
    auto form = util::http::MultipartForm()
                    .text("variant", std::move(variant))
                    .file("file", std::move(image), "skin.png", "image/png");
    auto request = util::http::ApiRequest("POST", config::origins::require("minecraft_services") + "/minecraft/profile/skins")
                       .bearer(std::move(access_token))
                       .multipart(std::move(form));
    request.context = "Upload skin";
    co_await std::move(request).ignore();
}

std::string get_microsoft_oauth_url() {
    return auth::oauth::oauth_login();
}

}  // namespace wrenfold::profile::profiles_manager
