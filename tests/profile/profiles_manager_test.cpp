/*
 * Drives the account list through its named commands, and through direct manager calls for
 * Microsoft and backend accounts, then checks four results: the answer, the events sent to the
 * window, the list in memory and profiles.json on disk. The small helpers read the state back
 * through the same commands. Tests clear the recorded events just before the step they check, so
 * that set-up steps do not count. Several tests compare the entire list or take its first entry as
 * the starting guest account, so they need a list that holds just that account when they begin.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "config/folders.hpp"
#include "ipc/invoke.hpp"
#include "platform/document/document.hpp"
#include "platform/json/codec.hpp"
#include "platform/paths/atomic_file.hpp"
#include "profile/profiles_manager.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::profile {
namespace {

namespace fs = std::filesystem;
namespace pm = profiles_manager;

fs::path profiles_file() {
    return config::folders::FILE_UTIL->launcher_dir / "profiles.json";
}

// EXPECT is used because ASSERT cannot return from a function with a result. After an error answer
// the function goes on to parse the text, so a JSON exception may follow the reported failure.
std::vector<AnyProfile> accounts() {
    const auto a = ipc::invoke("get_all_accounts");
    EXPECT_TRUE(a.ok()) << a.json;
    return json::from_text<std::vector<AnyProfile>>(a.json);
}

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& a : accounts()) out.push_back(a.username());
    return out;
}

// A failure comes back as text with an "error: " prefix, so tests can compare a name or an
// expected error in the same way.
std::string current_name() {
    const auto a = ipc::invoke("get_current_profile");
    if (!a.ok()) return "error: " + a.error_text();
    return json::from_text<AnyProfile>(a.json).username();
}

// Gives the first account with exactly this name, or an empty string if there is none, which tests
// use to show that a name is gone.
std::string uuid_of(const std::string& name) {
    for (const auto& a : accounts())
        if (a.username() == name) return a.unique_id().to_string();
    return "";
}

// The value goes through the JSON writer, so quotes in it are escaped, while the key is inserted
// as it is. For name and Steve the result is {"name":"Steve"}.
std::string arg(std::string_view key, const std::string& value) {
    return fmt::format(R"({{"{}":{}}})", key, json::to_text(value));
}

// The error text of a direct call, or "ok".
std::string outcome(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "ok";
}

// Gives each test a new event recorder and log capture. The account list is not part of the
// fixture and is not reset by it.
class AccountList : public ::testing::Test {
  protected:
    testing::ScopedRecordingWindow window;
    testing::LogCapture logs;
};

TEST_F(AccountList, AFirstStartHasOneOfflineAccountSelectedAndSaved) {
    const auto list = accounts();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].free());
    EXPECT_EQ(current_name(), list[0].username());
    struct stat st {};
    ASSERT_EQ(::stat(profiles_file().c_str(), &st), 0);
    // The mask drops the file type bits. What is left must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountList, AddingOfflineAccountsSelectsThemAndRefusesTakenNames) {
    const std::string guest = names()[0];
    ASSERT_TRUE(ipc::invoke("add_free_account", arg("name", "Steve")).ok());
    EXPECT_EQ(window->names(), (std::vector<std::string>{"profile:created", "profile:current"}));
    EXPECT_EQ(current_name(), "Steve");
    window->clear();
    const auto again = ipc::invoke("add_free_account", arg("name", "Steve"));
    // A taken name is not an error: the command answers null, and the absence of events shows that
    // nothing was added or selected.
    EXPECT_EQ(again.json, "null");
    EXPECT_TRUE(window->events().empty());
    EXPECT_EQ(ipc::invoke("account_exist", arg("name", "Steve")).json, "true");
    // Names are compared with case, so "steve" is still free and can be added next to "Steve".
    EXPECT_EQ(ipc::invoke("account_exist", arg("name", "steve")).json, "false");
    ASSERT_TRUE(ipc::invoke("add_free_account", arg("name", "steve")).ok());
    EXPECT_EQ(names(), (std::vector<std::string>{guest, "Steve", "steve"}));
    // Saved at once, whole.
    const auto on_disk = json::from_text<ProfilesConfiguration>(testing::read_file(profiles_file()));
    EXPECT_EQ(on_disk.accounts.size(), 3u);
    EXPECT_EQ(on_disk.current_profile.to_string(), uuid_of("steve"));
}

TEST_F(AccountList, RenamingChecksTheNameFirstThenTheAccount) {
    ASSERT_TRUE(ipc::invoke("add_free_account", arg("name", "A")).ok());
    ASSERT_TRUE(ipc::invoke("add_free_account", arg("name", "B")).ok());
    // Fills in the id as raw text, which lets a test pass an unknown or braced one.
    const auto rename = [](const std::string& uuid, const std::string& name) {
        return ipc::invoke("rename_free_account",
                           fmt::format(R"({{"uuid":"{}","newName":{}}})", uuid, json::to_text(name)));
    };
    // An account's own present name does not count as taken.
    EXPECT_EQ(rename(uuid_of("A"), "A").json, "null");
    EXPECT_EQ(rename(uuid_of("A"), "B").error_text(), "Аккаунт с таким именем уже существует");
    // Neither the id nor the name is acceptable here, and the answer is about the name, which
    // shows the order of the two checks. The next call has a free name and so reaches the account
    // lookup.
    EXPECT_EQ(rename("99999999-9999-4999-8999-999999999999", "B").error_text(),
              "Аккаунт с таким именем уже существует");
    EXPECT_EQ(rename("99999999-9999-4999-8999-999999999999", "C").error_text(), "Аккаунт не найден");
    EXPECT_EQ(rename("{" + uuid_of("A") + "}", "C").json, "null");
    EXPECT_EQ(uuid_of("A"), "");
    EXPECT_NE(uuid_of("C"), "");
    pm::store_wrenfold_profile(WrenfoldProfile{"nick", Uuid::random(), 0, DateTime::now(), {}, {}, {}});
    // The id exists and D is free, so the refusal comes from the kind of account: this command
    // does not rename a backend account.
    EXPECT_EQ(rename(uuid_of("nick"), "D").error_text(), "Нельзя переименовать Microsoft аккаунт");
}

TEST_F(AccountList, RemovalAlwaysSelectsTheFirstAccountAndNeverEmptiesTheList) {
    const std::string guest = names()[0];
    ASSERT_TRUE(ipc::invoke("add_free_account", arg("name", "A")).ok());
    ASSERT_TRUE(ipc::invoke("add_free_account", arg("name", "B")).ok());
    window->clear();
    // Not the selected one, and an id of no account: the first is selected all the same.
    ASSERT_TRUE(ipc::invoke("remove_account", arg("uuid", uuid_of("A"))).ok());
    EXPECT_EQ(current_name(), guest);
    // Selects B again, so that the next removal, which matches no account, can be seen to move the
    // selection back to the guest.
    ASSERT_TRUE(ipc::invoke("set_current_profile", arg("profile", uuid_of("B"))).ok());
    ASSERT_TRUE(ipc::invoke("remove_account", arg("uuid", "99999999-9999-4999-8999-999999999999")).ok());
    EXPECT_EQ(current_name(), guest);
    ASSERT_TRUE(ipc::invoke("remove_account", arg("uuid", uuid_of(guest))).ok());
    // B is the last account left, so removing it makes a new offline account, which is selected.
    ASSERT_TRUE(ipc::invoke("remove_account", arg("uuid", uuid_of("B"))).ok());
    const auto list = accounts();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].username().starts_with("Wrenguest_"));
    // The name ends in random hex digits, so a different name shows that the old guest was not
    // brought back.
    EXPECT_NE(list[0].username(), guest);
    EXPECT_EQ(current_name(), list[0].username());
    EXPECT_EQ(window->names().back(), "profile:current");
}

TEST_F(AccountList, RemovingTheBackendAccountAnnouncesIt) {
    pm::store_wrenfold_profile(WrenfoldProfile{"nick", Uuid::random(), 0, DateTime::now(), {}, {}, {}});
    window->clear();
    ASSERT_TRUE(ipc::invoke("remove_account", arg("uuid", uuid_of("nick"))).ok());
    // The selection is announced before the backend change, and the latter carries null because no
    // backend account is left.
    EXPECT_EQ(window->names(), (std::vector<std::string>{"profile:current", "wrenfold:changed"}));
    EXPECT_EQ(window->events().back().second, "null");
}

TEST_F(AccountList, SelectionOfNoAccountAndOfAnEmptyList) {
    ASSERT_TRUE(ipc::invoke("set_current_profile", arg("profile", "99999999-9999-4999-8999-999999999999")).ok());
    EXPECT_TRUE(window->events().empty());
    // An id of no account is accepted and saved without an event. The error appears when the
    // current profile is asked for.
    EXPECT_EQ(current_name(), "error: No account is currently selected");
    EXPECT_NE(testing::read_file(profiles_file()).find("99999999-9999-4999-8999-999999999999"), std::string::npos);
    // Only a backend account, then signed out: the list is empty.
    ASSERT_TRUE(ipc::invoke("remove_account", arg("uuid", uuid_of(names()[0]))).ok());
    // Removing the only guest above made a new one, so the list is now that guest and nick. The
    // next removal takes the guest and leaves nick alone.
    pm::store_wrenfold_profile(WrenfoldProfile{"nick", Uuid::random(), 0, DateTime::now(), {}, {}, {}});
    ASSERT_TRUE(ipc::invoke("remove_account", arg("uuid", uuid_of(names()[0]))).ok());
    // This nick has a new id and replaces the former one, so the list still has one entry.
    pm::store_wrenfold_profile(WrenfoldProfile{"nick", Uuid::random(), 0, DateTime::now(), {}, {}, {}});
    ASSERT_EQ(names(), (std::vector<std::string>{"nick"}));
    window->clear();
    // Unlike remove_account, a backend sign-out does not put a new offline account into an emptied
    // list, and it announces just the removal.
    pm::remove_wrenfold_profile();
    EXPECT_EQ(window->names(), (std::vector<std::string>{"profile:removed"}));
    EXPECT_TRUE(accounts().empty());
    EXPECT_EQ(ipc::invoke("set_current_profile", R"({"profile":null})").error_text(),
              "No accounts available to select");
    // Leaving the argument out gives the same result as passing null.
    EXPECT_EQ(ipc::invoke("set_current_profile").error_text(), "No accounts available to select");
}

TEST_F(AccountList, SwapsWithinTheListOnly) {
    const std::string guest = names()[0];
    ASSERT_TRUE(ipc::invoke("add_free_account", arg("name", "A")).ok());
    EXPECT_EQ(ipc::invoke("swap_accounts", R"({"index1":0,"index2":1})").json, "null");
    EXPECT_EQ(names(), (std::vector<std::string>{"A", guest}));
    // The selection is held as an id, not a position, so moving A leaves it selected.
    EXPECT_EQ(current_name(), "A");
    // Index 2 equals the length of the list, the first value out of range. The command still
    // answers null, changes nothing and leaves a log line, whereas the negative index below gives
    // an error answer.
    EXPECT_EQ(ipc::invoke("swap_accounts", R"({"index1":0,"index2":2})").json, "null");
    EXPECT_EQ(names(), (std::vector<std::string>{"A", guest}));
    EXPECT_EQ(logs.matching("swap_accounts: out-of-range indices 0,2 (len 2)").size(), 1u);
    EXPECT_FALSE(ipc::invoke("swap_accounts", R"({"index1":-1,"index2":0})").ok());
}

TEST_F(AccountList, UuidArgumentsAreReadFromUuidText) {
    const auto bad = ipc::invoke("set_current_profile", R"({"profile":"not-a-uuid"})");
    EXPECT_NE(bad.error_text().find("`profile` for command `set_current_profile`: invalid value: string "
                                    "\"not-a-uuid\", expected a UUID"),
              std::string::npos)
        << bad.error_text();
    // Takes the guest's id before A is added and removes its hyphens, leaving 32 hex digits.
    // Adding A moves the selection away, so selecting the guest by this form has a visible effect.
    const std::string simple = [] {
        std::string s = uuid_of(names()[0]);
        std::erase(s, '-');
        return s;
    }();
    ASSERT_TRUE(ipc::invoke("add_free_account", arg("name", "A")).ok());
    ASSERT_TRUE(ipc::invoke("set_current_profile", arg("profile", "urn:uuid:" + simple)).ok());
    EXPECT_EQ(current_name(), names()[0]);
}

TEST_F(AccountList, BackendAccountUpdatesKeepPlayStatistics) {
    const Uuid id = Uuid::random();
    WrenfoldProfile first{"nick", id, 0, DateTime::now(), {}, {}, {}};
    first.session.refresh_token = "backend-secret";
    pm::store_wrenfold_profile(first);
    EXPECT_EQ(current_name(), "nick");
    {
        // The block ends the hold on the document before the manager is called again. The backend
        // account was just added, so it is the last entry; std::get would throw for another kind.
        auto doc = PROFILES_CONFIG->lock();
        std::get<WrenfoldProfile>(doc->accounts.back()).played_time = 1234;
    }
    window->clear();
    // The same id makes this an update: the name changes, the incoming play time of 0 does not
    // overwrite 1234, and no event is sent.
    pm::store_wrenfold_profile(WrenfoldProfile{"nick2", id, 0, DateTime::now(), {}, std::string("e@x"), {}});
    EXPECT_TRUE(window->events().empty());
    const auto stored = pm::wrenfold_profile();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->played_time, 1234);
    EXPECT_EQ(stored->username, "nick2");
    // A different backend account replaces it.
    pm::store_wrenfold_profile(WrenfoldProfile{"other", Uuid::random(), 0, DateTime::now(), {}, {}, {}});
    EXPECT_EQ(window->names(), (std::vector<std::string>{"profile:created", "profile:current"}));
    EXPECT_EQ(uuid_of("nick2"), "");
    for (const auto& [e, payload] : window->events()) EXPECT_EQ(payload.find("session"), std::string::npos);
    EXPECT_EQ(ipc::invoke("get_all_accounts").json.find("backend-secret"), std::string::npos);
}

TEST_F(AccountList, ARefusedSaveFailsTheCommandAndKeepsTheListAsOnDisk) {
    // Names of their own: the account list outlives a test in this process.
    const std::string tag = Uuid::random().to_string().substr(0, 8);
    ASSERT_TRUE(ipc::invoke("add_free_account", arg("name", "Kept-" + tag)).ok());
    pm::store_wrenfold_profile(WrenfoldProfile{"nick", Uuid::random(), 0, DateTime::now(), {}, {}, {}});
    const std::string kept = uuid_of("Kept-" + tag);
    const std::string before = json::to_text(*PROFILES_CONFIG->lock());
    const std::string file = testing::read_file(profiles_file());
    // Memory and file must agree before the failures start, since each change is later compared
    // with both.
    ASSERT_EQ(json::to_text(json::from_text<ProfilesConfiguration>(file)), before);
    // The write's temporary file cannot be made: every save of the accounts fails.
    fs::create_directories(paths::temp_replacing_extension(profiles_file()));
    MicrosoftProfile microsoft;
    microsoft.username = "Notch";
    microsoft.unique_id = Uuid::random();
    // Each change would succeed if it could be saved: the new names are unused, the kept account
    // exists but is not selected, and indices 0 and 1 are in range. A refusal for another reason
    // would never reach the save.
    const std::vector<std::pair<std::string, std::function<std::string()>>> changes{
        {"add_free_account", [&] { return ipc::invoke("add_free_account", arg("name", "Steve-" + tag)).error_text(); }},
        {"rename_free_account",
         [&] {
             return ipc::invoke("rename_free_account",
                                fmt::format(R"({{"uuid":"{}","newName":"Alex-{}"}})", kept, tag))
                 .error_text();
         }},
        {"remove_account", [&] { return ipc::invoke("remove_account", arg("uuid", kept)).error_text(); }},
        {"swap_accounts", [] { return ipc::invoke("swap_accounts", R"({"index1":0,"index2":1})").error_text(); }},
        {"set_current_profile", [&] { return ipc::invoke("set_current_profile", arg("profile", kept)).error_text(); }},
        {"a Microsoft sign-in", [&] { return outcome([&] { pm::add_microsoft_account(microsoft); }); }},
        {"a backend sign-in",
         [] {
             return outcome([] {
                 pm::store_wrenfold_profile(WrenfoldProfile{"other", Uuid::random(), 0, DateTime::now(), {}, {}, {}});
             });
         }},
        {"a backend sign-out", [] { return outcome([] { pm::remove_wrenfold_profile(); }); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        window->clear();
        const std::string error = change();
        // This opening shows that the save itself failed, not an earlier check. A direct call that
        // does not throw yields "ok" and fails here too.
        EXPECT_TRUE(error.starts_with("Failed to write ")) << error;
        EXPECT_NE(error.find("profiles.json"), std::string::npos) << error;
        // The list in memory must go back to its former state, which also gives the next change in
        // the loop the same starting point.
        EXPECT_EQ(json::to_text(*PROFILES_CONFIG->lock()), before);
        EXPECT_EQ(testing::read_file(profiles_file()), file);
        EXPECT_TRUE(window->events().empty());
    }
    fs::remove(paths::temp_replacing_extension(profiles_file()));
    ASSERT_TRUE(ipc::invoke("add_free_account", arg("name", "Steve-" + tag)).ok());
    // The answer above is not enough, because a name still held in memory from the failed attempt
    // would also be answered without an error. Finding the name in the file proves that it was
    // added and saved.
    EXPECT_NE(testing::read_file(profiles_file()).find("Steve-" + tag), std::string::npos);
}

TEST(AccountListLoading, AnUnreadableFileGivesDefaultsAndIsKept) {
    // The file must be in place before the first account command, since that command is what loads
    // it. The unknown kind makes the whole document unreadable.
    testing::write_file(profiles_file(), R"({"accounts":[{"type":"Bogus"}]})");
    EXPECT_EQ(accounts().size(), 1u);
    // Moved aside rather than lost.
    bool kept = false;
    // The rest of the new file name is not fixed here, so the folder is searched by prefix.
    for (const auto& e : fs::directory_iterator(profiles_file().parent_path()))
        kept |= e.path().filename().string().starts_with("profiles.json.corrupt-");
    EXPECT_TRUE(kept);
}

TEST(AccountListLoading, AReadableFileIsNotRewrittenAtLoad) {
    // The text leaves out last_played, which the writer would add as null, so a rewrite at load
    // would change the file and be noticed.
    const std::string text =
        R"({"accounts":[{"type":"Free","username":"Steve","unique_id":"11111111-2222-4333-8444-555555555555",)"
        R"("played_time":42,"created_at":"2025-03-01T09:15:02Z"}],)"
        R"("current_profile":"11111111-2222-4333-8444-555555555555"})";
    testing::write_file(profiles_file(), text);
    EXPECT_EQ(current_name(), "Steve");
    EXPECT_EQ(testing::read_file(profiles_file()), text);
}

}  // namespace
}  // namespace wrenfold::profile
