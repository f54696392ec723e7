// Saves that the disk refuses, end to end: with the launcher's data folder on
// a full or read-only file system, a command that changes a document answers
// the cause, keeps in memory what the file holds and leaves the file as it
// was; once the disk is healthy again the change can be made and is kept.

#include <gtest/gtest.h>

#include <functional>

#include "installation/model.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::document {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Command {
    std::string name;
    json args;
    std::string document;                         // the file it writes, in the launcher folder
    std::string listing;                          // the command that shows the document in memory
    std::function<bool(const json&)> shows_it;    // whether a listing holds the change
};

bool lists(const json& list, const char* key, const std::string& value) {
    if (!list.is_array()) return false;
    for (const auto& e : list)
        if (e.is_object() && e.value(key, std::string()) == value) return true;
    return false;
}

std::vector<Command> commands() {
    const auto after = installation::model::Installation::make("After", "1.21");
    return {
        {"add_free_account", {{"name", "Steve"}}, "profiles.json", "get_all_accounts",
         [](const json& l) { return lists(l, "username", "Steve"); }},
        {"save_common_config", {{"config", {{"language", "de-DE"}}}}, "common.json", "get_common_config",
         [](const json& c) { return c.is_object() && c.value("language", std::string()) == "de-DE"; }},
        {"add_installation", {{"installation", json::parse(wrenfold::json::to_text(after))}}, "installations.json",
         "get_all_installations", [](const json& l) { return lists(l, "id", "After"); }},
    };
}

enum class Fault { Full, ReadOnly };

struct Case {
    Fault fault;
    std::size_t command;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.fault == Fault::Full ? "Full_" : "ReadOnly_") + commands()[info.param.command].name;
}

class RefusedSave : public ::testing::TestWithParam<Case> {
  protected:
    fs::path launcher() const { return home_ / "data" / ".wrenfold"; }

    // Commands one after the other, each answered before the next is sent.
    testing::HeadlessRun one_by_one(const std::vector<std::pair<std::string, json>>& lines) {
        testing::HeadlessSession session(home_.path(), {"--wait-started"});
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const int id = static_cast<int>(i + 1);
            session.send(testing::invocation(id, lines[i].first, lines[i].second));
            EXPECT_TRUE(session.wait_for_answer(id)) << lines[i].first;
        }
        auto run = session.finish();
        EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
        return run;
    }

    std::map<std::string, std::string> documents() const {
        std::map<std::string, std::string> out;
        for (const char* name : {"profiles.json", "common.json", "installations.json"})
            out[name] = testing::read_file(launcher() / name);
        return out;
    }

    testing::TempDir home_{"refused-save"};
};

TEST_P(RefusedSave, IsAnsweredAsItsCauseAndChangesNothing) {
    const Case c = GetParam();
    const Command cmd = commands()[c.command];
    testing::SmallDisk disk(8, "refused-save-disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    fs::create_directory_symlink(disk.path(), home_ / "data");

    // A launcher with one of each: an account, a setting, an installation.
    const auto before_run = testing::run_headless(
        home_.path(),
        {testing::invocation(1, "add_free_account", {{"name", "Before"}}),
         testing::invocation(2, "save_common_config", {{"config", {{"language", "en-US"}}}}),
         testing::invocation(3, "add_installation",
                             {{"installation", json::parse(wrenfold::json::to_text(
                                                   installation::model::Installation::make("Before", "1.21")))}})},
        {"--wait-started"});
    ASSERT_EQ(before_run.exit_code, 0) << before_run.stderr_text;
    for (int id = 1; id <= 3; ++id) ASSERT_FALSE(testing::ok_json(before_run, id).is_string()) << id;
    const auto before = documents();
    for (const auto& [name, text] : before) ASSERT_FALSE(text.empty()) << name;

    std::string cause;
    if (c.fault == Fault::Full) {
        disk.fill();
        cause = "No space left on device";
    } else {
        ASSERT_TRUE(disk.set_read_only(true));
        cause = "Read-only file system";
    }
    const auto refused = one_by_one({{cmd.name, cmd.args}, {cmd.listing, json::object()}});
    const std::string error = testing::error_of(refused.answer(1));
    EXPECT_NE(error.find(cause), std::string::npos) << error;
    EXPECT_NE(error.find(cmd.document), std::string::npos) << error;
    // Memory holds what the file holds, and nothing announced the change.
    const json listed = testing::ok_json(refused, 2);
    EXPECT_FALSE(listed.is_string()) << listed;
    EXPECT_FALSE(cmd.shows_it(listed)) << listed;
    EXPECT_FALSE(refused.saw_event("profile:created"));
    EXPECT_FALSE(refused.saw_event("installation:created"));

    if (c.fault == Fault::Full)
        disk.release();
    else
        ASSERT_TRUE(disk.set_read_only(false));
    EXPECT_EQ(documents(), before);
    EXPECT_FALSE(fs::exists(launcher() / "installations" / "After"));
    for (const auto& e : fs::directory_iterator(launcher()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();

    // The next start finds the documents as they were, and the change can
    // now be made and is kept.
    const auto healthy = one_by_one({{cmd.listing, json::object()}, {cmd.name, cmd.args}});
    EXPECT_FALSE(cmd.shows_it(testing::ok_json(healthy, 1))) << testing::ok_json(healthy, 1);
    EXPECT_FALSE(testing::ok_json(healthy, 2).is_string()) << testing::ok_json(healthy, 2);
    const auto kept = one_by_one({{cmd.listing, json::object()}});
    EXPECT_TRUE(cmd.shows_it(testing::ok_json(kept, 1))) << testing::ok_json(kept, 1);
}

INSTANTIATE_TEST_SUITE_P(Disk, RefusedSave,
                         ::testing::Values(Case{Fault::Full, 0}, Case{Fault::Full, 1}, Case{Fault::Full, 2},
                                           Case{Fault::ReadOnly, 0}, Case{Fault::ReadOnly, 1},
                                           Case{Fault::ReadOnly, 2}),
                         case_name);

// An answer of success means the change is on disk: a launcher killed right
// after the k-th answer keeps the first k changes, and its documents parse.
class KilledAfterAnAnswer : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KilledAfterAnAnswer, KeepsEveryChangeItAnswered) {
    const std::size_t answered = GetParam();
    testing::TempDir home("killed-after-answer");
    const auto all = commands();
    {
        testing::HeadlessSession session(home.path(), {"--wait-started"});
        for (std::size_t i = 0; i < answered; ++i) {
            const int id = static_cast<int>(i + 1);
            session.send(testing::invocation(id, all[i].name, all[i].args));
            ASSERT_TRUE(session.wait_for_answer(id)) << all[i].name;
        }
        const auto run = session.kill();
        for (std::size_t i = 0; i < answered; ++i)
            ASSERT_FALSE(testing::ok_json(run, static_cast<int>(i + 1)).is_string()) << all[i].name;
    }
    std::vector<std::pair<std::string, json>> listings;
    for (const auto& c : all) listings.emplace_back(c.listing, json::object());
    testing::HeadlessSession next(home.path(), {"--wait-started"});
    for (std::size_t i = 0; i < listings.size(); ++i) {
        next.send(testing::invocation(static_cast<int>(i + 1), listings[i].first, listings[i].second));
        ASSERT_TRUE(next.wait_for_answer(static_cast<int>(i + 1))) << listings[i].first;
    }
    const auto run = next.finish();
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].name);
        const json listed = testing::ok_json(run, static_cast<int>(i + 1));
        EXPECT_FALSE(listed.is_string()) << listed;
        EXPECT_EQ(all[i].shows_it(listed), i < answered) << listed;
        const fs::path document = home / "data" / ".wrenfold" / all[i].document;
        if (fs::exists(document)) {
            EXPECT_NO_THROW({ [[maybe_unused]] const auto parsed = json::parse(testing::read_file(document)); })
                << document;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, KilledAfterAnAnswer, ::testing::Values(0u, 1u, 2u, 3u));

}  // namespace
}  // namespace wrenfold::document
