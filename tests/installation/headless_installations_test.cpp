/*
 * Drives the launcher through its headless runner, one run for each command, and checks the
 * installation registry by its answers, its events and the files it leaves. Each test owns a
 * temporary home, and nothing but the disk carries state from one run to the next. run_one builds
 * the request, expects exit code 0 and returns the answer with the installation events of that
 * run. The steps of a test therefore build on each other and cannot be reordered: a later command
 * sees what the earlier ones saved.
 */
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include "installation/model.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::installation {
namespace {

namespace fs = std::filesystem;
using model::Installation;
using model::InstallationConfiguration;

// One command per run: commands of one run may finish in any order, and
// every run starts from the document the previous one saved.
struct Step {
    // Stays default-constructed when the command fails or gets no answer; the failure is recorded
    // by then, and the test goes on.
    json::Value answer;
    // The payload is kept as JSON text, so a string keeps its quotes: "\"Alpha\"", not "Alpha".
    std::vector<std::pair<std::string, std::string>> events;  // installation:* events
};

// Both cmd and args are spliced into the request unescaped: args must be a complete JSON value
// such as {} or {"id":"Alpha"}.
Step run_one(const fs::path& home, const std::string& cmd, const std::string& args) {
    const auto run = testing::run_headless(
        home, {R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}"}, {"--wait-started"});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    Step s;
    // The 1 matches the id written into the request above.
    if (const auto* a = run.answer(1)) {
        const auto* ok = a->find("ok");
        EXPECT_TRUE(ok) << cmd << ": " << json::to_text(*a);
        if (ok) s.answer = *ok;
    } else {
        ADD_FAILURE() << cmd << " got no answer";
    }
    // Keeps the order of the output lines. An installation event must carry a payload, since the
    // result of find is dereferenced unchecked.
    for (const auto& l : run.lines)
        if (const auto* e = l.find("event"); e && e->is_string() && e->as_string().starts_with("installation:"))
            s.events.emplace_back(e->as_string(), json::to_text(*l.find("payload")));
    return s;
}

TEST(HeadlessInstallations, AddListUpdateCopySwapSelectRemove) {
    testing::TempDir home("headless-installations");
    const fs::path doc = home / "data" / ".wrenfold" / "installations.json";
    const fs::path installs = home / "data" / ".wrenfold" / "installations";

    // Offline first start without a catalogue: an empty registry, nothing written.
    EXPECT_EQ(json::to_text(run_one(home.path(), "get_all_installations", "{}").answer), "[]");
    EXPECT_FALSE(fs::exists(doc));

    auto a = Installation::make("Alpha", "1.21");
    const auto added = run_one(home.path(), "add_installation", R"({"installation":)" + json::to_text(a) + "}");
    EXPECT_EQ(added.answer.find("id")->as_string(), "Alpha");
    EXPECT_EQ(added.events, (std::vector<std::pair<std::string, std::string>>{{"installation:created", "\"Alpha\""}}));
    EXPECT_TRUE(fs::is_directory(installs / "Alpha" / "mods"));
    run_one(home.path(), "add_installation",
            R"({"installation":)" + json::to_text(Installation::make("Beta", "1.20.4")) + "}");

    // The update sends back the whole record as the launcher stored it, with two fields changed,
    // not a patch of those fields.
    auto stored = json::read<Installation>(run_one(home.path(), "get_installation", R"({"id":"Alpha"})").answer);
    stored.favourite = true;
    stored.other_settings.description = "main world";
    run_one(home.path(), "update_installation", R"({"installation":)" + json::to_text(stored) + "}");
    // The copy is made after the update on purpose: the end of the test checks that Gamma took
    // over Alpha's description but not its favourite mark.
    const auto copy = run_one(home.path(), "copy_installation", R"({"id":"Alpha","name":"Gamma"})");
    EXPECT_EQ(copy.answer.find("id")->as_string(), "Gamma");
    EXPECT_EQ(copy.events.size(), 1u);
    // Indexes count from 0 in list order: Alpha, Beta, Gamma becomes Gamma, Beta, Alpha. With
    // Alpha removed below, Gamma and Beta remain in that order.
    run_one(home.path(), "swap_installations", R"({"index1":0,"index2":2})");
    const auto current = run_one(home.path(), "set_current_installation", R"({"installation":"Beta"})");
    EXPECT_EQ(current.events, (std::vector<std::pair<std::string, std::string>>{{"installation:current", "\"Beta\""}}));
    EXPECT_EQ(run_one(home.path(), "get_current_installation", "{}").answer.find("id")->as_string(), "Beta");
    const auto removed = run_one(home.path(), "remove_installation", R"({"id":"Alpha"})");
    EXPECT_EQ(removed.answer.find("files")->as_string(), "deleted");
    EXPECT_FALSE(fs::exists(installs / "Alpha"));

    const auto list = run_one(home.path(), "get_all_installations", "{}").answer;
    std::vector<std::string> ids;
    for (const auto& i : list.items()) ids.push_back(i.find("id")->as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"Gamma", "Beta"}));
    const auto gamma = json::read<Installation>(list.items()[0]);
    EXPECT_FALSE(gamma.favourite);
    EXPECT_EQ(gamma.other_settings.description, "main world");

    // The document reads and writes back to the same bytes, and a run that
    // changes nothing leaves them as they are.
    const std::string text = testing::read_file(doc);
    EXPECT_EQ(json::to_text(json::from_text<InstallationConfiguration>(text)), text);
    // The closing brace is part of the text searched for, so this also pins current_installation
    // as the last field of its object.
    EXPECT_NE(text.find(R"("current_installation":"Beta"})"), std::string::npos);
    run_one(home.path(), "get_all_installations", "{}");
    EXPECT_EQ(testing::read_file(doc), text);
}

// Sparse documents of 64 GiB each: read whole, they would end the run.
TEST(HeadlessInstallations, OversizeDocumentsAreSetAsideAndTheLauncherStartsFresh) {
    testing::TempDir home("headless-installations");
    const fs::path launcher = home / "data" / ".wrenfold";
    // The shift is done in 64 bits because 64 << 30 is 2^36, which does not fit a 32-bit int.
    const std::uint64_t size = std::uint64_t{64} << 30;
    for (const char* name : {"installations.json", "common.json", "profiles.json"}) {
        // resize_file needs an existing file, so an empty one is written first and then grown
        // without writing data.
        testing::write_file(launcher / name, "");
        fs::resize_file(launcher / name, size);
    }
    const auto added = run_one(home.path(), "add_installation",
                               R"({"installation":)" + json::to_text(Installation::make("Alpha", "1.21")) + "}");
    EXPECT_EQ(added.answer.find("id")->as_string(), "Alpha");
    const auto list = run_one(home.path(), "get_all_installations", "{}").answer;
    ASSERT_EQ(list.items().size(), 1u);
    EXPECT_EQ(list.items()[0].find("id")->as_string(), "Alpha");
    for (const std::string name : {"installations.json", "common.json", "profiles.json"}) {
        // Exactly one is expected after two runs: the first sets the document aside, and the
        // second must not do it again.
        std::size_t aside = 0;
        for (const auto& e : fs::directory_iterator(launcher))
            if (e.path().filename().string().starts_with(name + ".corrupt-")) {
                ++aside;
                // The full size shows that the document was kept whole and not cut down.
                EXPECT_EQ(fs::file_size(e.path()), size) << e.path();
            }
        EXPECT_EQ(aside, 1u) << name;
    }
    // A fresh document with one installation takes the old name; the limit only has to tell it
    // from the 64 GiB one.
    EXPECT_LT(fs::file_size(launcher / "installations.json"), 4096u);
}

TEST(HeadlessInstallations, FirstStartWithACatalogueMakesTheDefaultInstallation) {
    testing::TempDir home("headless-installations");
    // With this catalogue in the game folder before the first run, the launcher can choose a
    // version while offline.
    testing::write_file(home / "data" / ".minecraft" / "versions" / "version_manifest_v2.json",
                        testing::read_file(fs::path(::wrenfold::testing::test_dir()) / "api" / "version_list_repository" /
                                           "fixtures" / "version_manifest_v2.json"));
    const auto current = run_one(home.path(), "get_current_installation", "{}").answer;
    EXPECT_EQ(current.find("id")->as_string(), "1.20.4");
    EXPECT_EQ(current.find("version_type")->as_string(), "Release");
    const auto installs = home / "data" / ".wrenfold" / "installations" / "1.20.4";
    for (const char* f : {"mods", "saves", "options.txt", "servers.dat"}) EXPECT_TRUE(fs::exists(installs / f)) << f;
    const auto icons = home / "data" / ".wrenfold" / "icons";
    EXPECT_TRUE(fs::exists(icons / "minecraft.png"));
    // Counts the direct entries of the folder, minecraft.png among them.
    EXPECT_EQ(std::distance(fs::directory_iterator(icons), fs::directory_iterator()), 47);
}

}  // namespace
}  // namespace wrenfold::installation
