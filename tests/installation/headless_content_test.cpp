/*
 * Checks the content commands for mods, resource packs and shaders at two levels: first that the
 * command table knows them, then that each one answers when sent by name to a headless launcher.
 * The long test is a chain of runs on one home folder, so what one run leaves on disk is what the
 * next one finds: listings come first, then icons, folders and watches, then changes to files, and
 * the clearing of the mods last. Steps cannot be reordered freely, since later expectations name
 * files that earlier steps added, renamed or deleted. Answers are compared as JSON text, which
 * also pins the order of fields.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "installation/fixture.hpp"
#include "installation/model.hpp"
#include "ipc/command.hpp"
#include "support/desktop/opener.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::installation {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::zip::write_zip;

// Kept by hand: a new content command has to be added here and to the count in the test below, and
// called in the long test, which sends each of these at least once.
const char* const kContentCommands[] = {
    "get_installation_mods", "get_installation_resourcepacks", "get_installation_shaders", "add_mod_files",
    "add_resourcepack_files", "add_shader_files", "delete_mod", "delete_resourcepack", "delete_shader", "toggle_mod",
    "toggle_resourcepack", "toggle_shader", "show_mod_file", "show_resourcepack_file", "show_shader_file",
    "get_mod_icon", "get_resourcepack_icon", "clear_installation_mods", "installation_supports_shaders",
    "open_installation_mods_dir", "open_installation_shaders_dir", "watch_mods_dir", "watch_resourcepacks_dir",
    "watch_shaders_dir", "unwatch_mods_dir", "unwatch_resourcepacks_dir", "unwatch_shaders_dir"};

// The count is of the list above, not of the command table, so it catches a name dropped from the
// list, while the loop catches a name the table lacks.
TEST(ContentCommands, AllTwentySevenAreRegistered) {
    EXPECT_EQ(std::size(kContentCommands), 27u);
    for (const char* name : kContentCommands) {
        const auto* c = ipc::command_table().find(name);
        // These two assertions end the test before a null entry is followed or front() is called
        // on an empty list.
        ASSERT_TRUE(c) << name;
        ASSERT_FALSE(c->params.empty()) << name;
        EXPECT_EQ(c->params.front().key, "id") << name;
    }
}

// The headless runs open folders through the same recording handler, in
// their own home.
class HeadlessContent : public testing::InstallationTest {
  protected:
    // The base part points the handler's record at opened.txt in tmp, which is where opened()
    // reads the folders back from.
    void SetUp() override {
        InstallationTest::SetUp();
        testing::desktop::install_recording_opener(home / "data");
    }
    // Every invocation of one run, answered by id: {"ok": …} or {"err": …}.
    std::vector<json::Value> run(const std::vector<std::pair<std::string, std::string>>& calls) {
        std::vector<std::string> lines;
        // Ids start at 1, so the call at index 17 is answered under id 18. The arguments are
        // spliced in as they are and must already be valid JSON.
        for (std::size_t i = 0; i < calls.size(); ++i)
            lines.push_back(R"({"id":)" + std::to_string(i + 1) + R"(,"cmd":")" + calls[i].first + R"(","args":)" +
                            calls[i].second + "}");
        const auto r = testing::run_headless(home, lines, {"--wait-started"});
        // A command that answers with an error must not fail the run: the runs below mix failing
        // calls with good ones and still expect exit code 0.
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
        std::vector<json::Value> answers;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto* a = r.answer(static_cast<int>(i + 1));
            EXPECT_TRUE(a) << calls[i].first << " got no answer";
            // An empty object stands in for a lost answer, so that the later answers keep the
            // index of their call.
            answers.push_back(a ? *a : json::Value::object());
        }
        return answers;
    }
    // Returns the result as JSON text, so a command without a result gives "null" and a string
    // keeps its quotes. An error gives a text starting with "not ok: ", which matches no expected
    // result and shows the answer in the failure.
    static std::string ok(const json::Value& a) {
        const auto* v = a.find("ok");
        return v ? json::to_text(*v) : "not ok: " + json::to_text(a);
    }
    // The counterpart for errors, but it gives the bare message without JSON quotes.
    static std::string err(const json::Value& a) {
        const auto* v = a.find("err");
        return v && v->is_string() ? v->as_string() : "not an error: " + json::to_text(a);
    }
    // Folders are opened without waiting for the handler, so the order of the recorded lines is
    // not fixed; sorting makes them comparable.
    std::vector<std::string> opened_sorted(std::size_t count) {
        auto lines = opened(count);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // Lies inside the fixture's temporary directory, which exists by now because base members are
    // initialised first.
    fs::path home = tmp / "home";
};

// Every manifest names icon.png, but only a jar written with that entry has the picture; below
// that is sodium.jar alone. The name goes in unescaped, so it may hold no quotes.
std::string fabric(const std::string& name) {
    return R"({"name":")" + name + R"(","version":"1.0","icon":"icon.png"})";
}

TEST_F(HeadlessContent, EveryContentCommandAnswersThroughTheShell) {
    const auto added = run(
        {{"add_installation", R"({"installation":)" + json::to_text(model::Installation::make("Alpha", "1.21")) + "}"}});
    // The id comes out equal to the name, and both the folder below and the arguments of every
    // later call rely on that.
    ASSERT_EQ(added[0].find("ok")->find("id")->as_string(), "Alpha") << json::to_text(added[0]);
    const fs::path game = home / "data" / ".wrenfold" / "installations" / "Alpha";
    const fs::path mods = game / "mods", packs = game / "resourcepacks", shaderpacks = game / "shaderpacks";
    write_zip(mods / "sodium.jar", {{"fabric.mod.json", fabric("Sodium")}, {"icon.png", "PNG"}});
    write_zip(mods / "lithium.jar", {{"fabric.mod.json", fabric("Lithium")}});
    write_zip(mods / "iris.jar", {{"fabric.mod.json", fabric("Iris")}});
    write_zip(packs / "faithful.zip", {{"pack.mcmeta", R"({"pack":{"description":"32x"}})"}, {"pack.png", "PNG"}});
    write_zip(packs / "old.zip", {{"pack.mcmeta", R"({"pack":{}})"}});
    // Not a real zip: a shader pack has to be listed from its file name alone.
    write_file(shaderpacks / "bsl.zip", "never opened");
    write_file(shaderpacks / "old.zip", "x");
    const fs::path sources = home / "sources";
    write_file(sources / "new.jar", "j");
    write_file(sources / "new-pack.zip", "p");
    write_file(sources / "new-shader.zip", "s");

    // Listings, then what reads their caches.
    auto a = run({{"get_installation_mods", R"({"id":"Alpha"})"},
                  {"get_installation_resourcepacks", R"({"id":"Alpha"})"},
                  {"get_installation_shaders", R"({"id":"Alpha"})"},
                  {"get_installation_mods", R"({"id":"ghost"})"}});
    // The expected text stops before the closing brace, so further fields may follow, and the
    // place of the entry in the list is left open.
    EXPECT_NE(ok(a[0]).find(R"({"id":"sodium.jar","name":"Sodium","version":"1.0")"), std::string::npos) << ok(a[0]);
    // The name is the file name without .zip and the description comes from pack.mcmeta; the
    // version shows as "?".
    EXPECT_NE(ok(a[1]).find(R"({"id":"faithful.zip","name":"faithful","version":"?","description":"32x")"),
              std::string::npos)
        << ok(a[1]);
    EXPECT_NE(ok(a[2]).find(R"({"id":"bsl.zip","name":"bsl","version":"?","description":null)"), std::string::npos)
        << ok(a[2]);
    // Listing an unknown installation gives an empty list, whereas watching or changing one is an
    // error, as the later runs show.
    EXPECT_EQ(ok(a[3]), "[]");

    a = run({{"get_mod_icon", R"({"id":"Alpha","filename":"sodium.jar"})"},
             {"get_resourcepack_icon", R"({"id":"Alpha","filename":"faithful.zip"})"},
             {"get_resourcepack_icon", R"({"id":"Alpha","filename":"old.zip"})"},
             {"installation_supports_shaders", R"({"id":"Alpha"})"},
             {"show_mod_file", R"({"id":"Alpha","filename":"sodium.jar"})"},
             {"show_resourcepack_file", R"({"id":"Alpha","filename":"faithful.zip"})"},
             {"show_shader_file", R"({"id":"Alpha","filename":"bsl.zip"})"},
             {"open_installation_mods_dir", R"({"id":"Alpha"})"},
             {"open_installation_shaders_dir", R"({"id":"Alpha"})"},
             {"show_mod_file", R"({"id":"ghost","filename":"sodium.jar"})"},
             {"open_installation_mods_dir", R"({"id":"ghost"})"},
             {"watch_mods_dir", R"({"id":"Alpha"})"},
             {"watch_resourcepacks_dir", R"({"id":"Alpha"})"},
             {"watch_shaders_dir", R"({"id":"Alpha"})"},
             {"unwatch_mods_dir", R"({"id":"Alpha"})"},
             {"unwatch_resourcepacks_dir", R"({"id":"Alpha"})"},
             {"unwatch_shaders_dir", R"({"id":"ghost"})"},
             {"watch_mods_dir", R"({"id":"ghost"})"},
             {"delete_mod", R"({"id":"Alpha"})"}});
    // UE5H is base64 for the three bytes "PNG" that the fixture stored as the picture, so the
    // bytes pass through without being checked as an image.
    EXPECT_EQ(ok(a[0]), R"("data:image/png;base64,UE5H")");
    EXPECT_EQ(ok(a[1]), R"("data:image/png;base64,UE5H")");
    // old.zip was written without a pack.png, and a missing icon is null, not an error.
    EXPECT_EQ(ok(a[2]), "null");
    EXPECT_EQ(ok(a[3]), "true");
    // Indexes 4 to 16 run from the first show_mod_file to the last unwatch. Three of them name the
    // unknown installation "ghost": showing a file (9), opening the folder (10) and unwatching
    // (16) do nothing there and still succeed.
    for (int i = 4; i < 17; ++i) EXPECT_EQ(ok(a[i]), "null") << i;
    EXPECT_EQ(err(a[17]), "Installation not found");
    // Of the Missing kind, naming the installation, so that the page says it in its own words.
    EXPECT_EQ(
        json::to_text(a[17]),
        R"({"id":18,"err":"Installation not found","reason":"err.installationGone","kind":"missing","subject":"ghost"})");
    // The missing argument is reported by name, and the jar must still be there afterwards.
    EXPECT_EQ(err(a[18]), "missing required argument `filename` for command `delete_mod`");
    EXPECT_TRUE(fs::exists(mods / "sodium.jar"));
    // Five openings: mods from show_mod_file and the open command, resourcepacks from its show
    // command, shaderpacks again from both. Showing a file thus opens the folder that holds it.
    EXPECT_EQ(opened_sorted(5), (std::vector<std::string>{mods.string(), mods.string(), packs.string(),
                                                   shaderpacks.string(), shaderpacks.string()}));

    // Changes, each on its own file.
    a = run({{"add_mod_files", R"({"id":"Alpha","paths":[")" + (sources / "new.jar").string() + R"("]})"},
             {"add_resourcepack_files", R"({"id":"Alpha","paths":[")" + (sources / "new-pack.zip").string() + R"("]})"},
             {"add_shader_files", R"({"id":"Alpha","paths":[")" + (sources / "new-shader.zip").string() + R"("]})"},
             {"delete_mod", R"({"id":"Alpha","filename":"lithium.jar"})"},
             {"delete_resourcepack", R"({"id":"Alpha","filename":"old.zip"})"},
             {"delete_shader", R"({"id":"Alpha","filename":"old.zip"})"},
             {"toggle_mod", R"({"id":"Alpha","filename":"sodium.jar"})"},
             {"toggle_resourcepack", R"({"id":"Alpha","filename":"faithful.zip"})"},
             {"toggle_shader", R"({"id":"Alpha","filename":"bsl.zip"})"},
             {"delete_shader", R"({"id":"Alpha","filename":"a/b.zip"})"},
             {"toggle_mod", R"({"id":"Alpha","filename":"missing.jar"})"},
             {"delete_mod", R"({"id":"ghost","filename":"x.jar"})"},
             {"add_mod_files", R"({"id":"Alpha","paths":[")" + (sources / "absent.jar").string() + R"("]})"}});
    // The three adds and three deletes return nothing; the toggles after them return the new file
    // name, which the page needs to address the file again.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ok(a[i]), "null") << i;
    EXPECT_EQ(ok(a[6]), R"("sodium.jar.disabled")");
    EXPECT_EQ(ok(a[7]), R"("faithful.zip.disabled")");
    EXPECT_EQ(ok(a[8]), R"("bsl.zip.disabled")");
    // A name with a slash is refused as a name, before the question of whether such a file exists.
    EXPECT_EQ(err(a[9]), "Invalid filename");
    EXPECT_EQ(err(a[10]), "File not found: missing.jar");
    EXPECT_EQ(err(a[11]), "Installation not found");
    // Only the start is compared, as the reason after the colon is not pinned here.
    EXPECT_TRUE(err(a[12]).starts_with("Failed to copy " + (sources / "absent.jar").string() + ": ")) << err(a[12]);
    for (const fs::path& p : {mods / "new.jar", packs / "new-pack.zip", shaderpacks / "new-shader.zip",
                              mods / "sodium.jar.disabled", packs / "faithful.zip.disabled",
                              shaderpacks / "bsl.zip.disabled"})
        EXPECT_TRUE(fs::exists(p)) << p;
    for (const fs::path& p : {mods / "lithium.jar", packs / "old.zip", shaderpacks / "old.zip"})
        EXPECT_FALSE(fs::exists(p)) << p;

    // new.jar came with the previous run and iris.jar was there from the start, so clearing has to
    // remove both kinds.
    a = run({{"clear_installation_mods", R"({"id":"Alpha"})"}, {"clear_installation_mods", R"({"id":"ghost"})"}});
    EXPECT_EQ(ok(a[0]), "null");
    EXPECT_EQ(err(a[1]), "Installation not found");
    EXPECT_FALSE(fs::exists(mods / "new.jar"));
    EXPECT_FALSE(fs::exists(mods / "iris.jar"));
}

}  // namespace
}  // namespace wrenfold::installation
