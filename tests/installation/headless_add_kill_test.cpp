// add_mod_files cut short by a kill, through the headless launcher: the next
// start leaves the mods folder as it was before the add, the player's jar of
// the same name back under its name and none of the add's copies hidden in it.

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "installation/model.hpp"
#include "platform/json/codec.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/open_gate.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::testing {
namespace {

namespace fs = std::filesystem;

// Every entry of `dir` with what it holds (a folder as "(folder)").
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out[it->path().filename().string()] = it->is_directory() ? "(folder)" : read_file(it->path());
    return out;
}

struct KillPoint {
    const char* what;
    // The gate's folder below the test's home, the prefix of the entry it
    // holds, how many such opens go through first and whether it is a folder.
    const char* folder;
    const char* prefix;
    unsigned pass;
    bool is_folder;
    // Whether a.jar has its name while the add is held there.
    bool named;
};

void PrintTo(const KillPoint& point, std::ostream* out) {
    *out << point.what;
}

class HeadlessAddKill : public ::testing::TestWithParam<KillPoint> {};

TEST_P(HeadlessAddKill, TheNextStartPutsBackWhatTheAddFound) {
    const KillPoint& point = GetParam();
    TempDir home("add-kill");
    const fs::path game = home / "data" / ".wrenfold" / "installations" / "Alpha";
    const fs::path downloads = home / "downloads";
    nlohmann::json paths = nlohmann::json::array();
    for (const char* name : {"a.jar", "b.jar", "c.jar"}) {
        write_file(downloads / name, std::string("new ") + name);
        paths.push_back((downloads / name).string());
    }
    {
        HeadlessSession s(home.path(), {"--wait-started"});
        s.send(invocation(1, "add_installation",
                          nlohmann::json::parse(R"({"installation":)" +
                                                json::to_text(installation::model::Installation::make("Alpha", "1.21")) +
                                                "}")));
        ASSERT_TRUE(s.wait_for_answer(1));
        write_file(game / "mods" / "b.jar", "the player's b");
        write_file(game / "mods" / "keep.jar", "the player's keep");
        OpenGate gate(home / point.folder, point.prefix, point.pass, point.is_folder);
        if (!gate.armed()) GTEST_SKIP() << gate.skip_reason();
        s.send(invocation(2, "add_mod_files", {{"id", "Alpha"}, {"paths", paths}}));
        ASSERT_TRUE(gate.wait_held()) << point.what;
        EXPECT_EQ(fs::exists(game / "mods" / "a.jar"), point.named) << point.what;
        const HeadlessRun killed = s.kill();
        EXPECT_EQ(killed.answer(2), nullptr);
    }
    HeadlessSession s(home.path(), {"--wait-started"});
    s.send(invocation(1, "get_installation_mods", {{"id", "Alpha"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const std::map<std::string, std::string> before = {{"b.jar", "the player's b"}, {"keep.jar", "the player's keep"}};
    auto found = contents(game / "mods");
    found.erase(".mod_cache.json");
    EXPECT_EQ(found, before) << point.what;
    for (const auto& [name, text] : contents(home / "data" / ".wrenfold" / "operations"))
        EXPECT_FALSE(name.starts_with("add-")) << name << ": " << text;
}

INSTANTIATE_TEST_SUITE_P(
    Points, HeadlessAddKill,
    ::testing::Values(KillPoint{"while it copies b.jar", "downloads", "b.jar", 0, false, false},
                      // The second open of the folder is its sync after the names were given.
                      KillPoint{"once every file has its name", "data/.wrenfold/installations/Alpha", "mods", 1, true, true}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return info.index == 0 ? "WhileItCopies" : "OnceNamed"; });

}  // namespace
}  // namespace wrenfold::testing
