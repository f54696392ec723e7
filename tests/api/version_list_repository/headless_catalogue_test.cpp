/*
 * Starts the headless launcher with its catalogue origins pointed at loopback servers and checks
 * the answers in three situations: the lists can be fetched and later only read from the cache,
 * there is no network on a first start, and the Minecraft list appears after the start. Origins
 * are passed through a services file in the temporary home, and answers are matched to commands by
 * id. The first two tests send one fixed batch; the third keeps a session open, because what the
 * server answers has to change between two commands.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "catalogue_fakes.hpp"
#include "support/headless.hpp"

namespace wrenfold {
namespace {

namespace fs = std::filesystem;

// The tests refer to these by id, so the numbers must stay as they are. Ids 1 to 7 are answered
// from the shared version lists, while 8 and 9 ask a loader meta about one game version, and so
// they fail differently when there is no network.
const std::vector<std::string> kNineCommands{
    R"({"id":1,"cmd":"get_minecraft_versions"})",
    R"({"id":2,"cmd":"get_minecraft_version","args":{"version":"1.20.4"}})",
    R"({"id":3,"cmd":"get_minecraft_latest_version"})",
    R"({"id":4,"cmd":"get_modloader_support"})",
    R"({"id":5,"cmd":"get_forge_versions","args":{"version":"1.20.1"}})",
    R"({"id":6,"cmd":"get_neoforge_versions","args":{"version":"1.20.4"}})",
    R"({"id":7,"cmd":"get_optifine_versions","args":{"version":"1.20.1"}})",
    R"({"id":8,"cmd":"get_fabric_versions","args":{"version":"1.20.1"}})",
    R"({"id":9,"cmd":"get_quilt_versions","args":{"version":"1.20.1"}})",
};

// Returns the result as JSON text, so a string keeps its quotes: the latest version compares equal
// to "1.20.4" with the quotes included. A missing answer or an error becomes text as well, which
// makes a failed comparison show the cause.
std::string ok_text(const testing::HeadlessRun& run, int id) {
    const auto* a = run.answer(id);
    if (!a) return "no answer";
    if (const auto* ok = a->find("ok")) return json::to_text(*ok);
    return "error " + json::to_text(*a);
}

// A missing answer, a successful one and an error that is not a string all give "no error".
std::string err_text(const testing::HeadlessRun& run, int id) {
    const auto* a = run.answer(id);
    const auto* err = a ? a->find("err") : nullptr;
    return err && err->is_string() ? err->as_string() : "no error";
}

std::string log_text(const fs::path& home) {
    std::string all;
    // With an error code passed in, a data folder that does not exist gives an empty walk and so
    // an empty text instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home / "data", ec))
        if (e.is_regular_file() && e.path().string().find("log") != std::string::npos)
            all += testing::read_file(e.path());
    return all;
}

fs::path write_services(const fs::path& home, const std::string& json) {
    const auto path = home / "services.json";
    testing::write_file(path, json);
    return path;
}

TEST(HeadlessCatalogue, ColdThenWarmStartAnswerTheNineCommands) {
    testing::TempDir home("headless-catalogue");
    // Declared outside the block because the second start uses the same file, whose addresses are
    // closed by then.
    std::string services;
    {
        testing::CatalogueFakes fakes;
        services = write_services(home.path(), fakes.services_json()).string();
        const auto run =
            testing::run_headless(home.path(), kNineCommands, {"--services", services, "--wait-started"});
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        EXPECT_TRUE(run.saw_event("launcher:start"));
        // Fetched beside the start, and announced once there.
        EXPECT_TRUE(run.saw_event("versions:updated"));

        const auto* versions = run.answer(1) ? run.answer(1)->find("ok") : nullptr;
        ASSERT_TRUE(versions && versions->is_array()) << ok_text(run, 1);
        EXPECT_EQ(versions->items().size(), 7u);
        EXPECT_EQ(
            ok_text(run, 2),
            R"({"id":"1.20.4","type":"release","url":"https://meta.example/1.20.4.json",)"
            R"("time":"2023-12-07T12:00:00+00:00","sha1":"bb22","releaseTime":"2023-12-07T11:00:00+00:00"})");
        // The manifest's latest entry also names a snapshot, 24w14a; the command answers with the
        // release.
        EXPECT_EQ(ok_text(run, 3), R"("1.20.4")");
        // The Forge metadata has 1.20.4 with no builds, so that version is missing from the forge
        // list. It is under optifine but not under optifine_forge, as its I8 file has a null
        // forge.
        EXPECT_EQ(
            ok_text(run, 4),
            R"({"forge":["1.20.1","1.7.10"],"fabric":["24w14a","1.20.4","1.20.1"],)"
            R"("optifine":["1.20.1","1.20.4"],"optifine_forge":["1.20.1"],"neoforge":["1.21","1.20.4","1.20.1"]})");
        EXPECT_EQ(ok_text(run, 5),
                  R"({"minecraft_version":"1.20.1","recommended":"47.1.0","latest":"47.2.0",)"
                  R"("all_versions":["47.2.0","47.1.0"]})");
        // The metadata has 20.4.80-beta before 20.4.237; the answer turns them round and leaves
        // out builds of other game versions, such as 21.0.3-beta.
        EXPECT_EQ(ok_text(run, 6), R"(["20.4.237","20.4.80-beta"])");
        EXPECT_NE(ok_text(run, 7).find("preview_OptiFine_1.20.1_HD_U_I6_pre1.jar"), std::string::npos);
        EXPECT_EQ(ok_text(run, 8), R"(["0.15.0","0.16.1","0.14.9"])");
        EXPECT_EQ(ok_text(run, 9), R"(["0.20.0","0.20.0-beta.1","0.19.10","0.19.2"])");
        // Six upstream lists give five cache files, since the Forge metadata and promotions are
        // joined into one. The second start below lives on these files.
        for (const auto* name : {"version_manifest_v2.json", "forge_versions.json", "fabric_versions.json",
                                 "optifine_versions.json", "neoforge_versions.json"})
            EXPECT_TRUE(fs::exists(home / "data/.minecraft/versions" / name)) << name;
    }

    // The fakes are gone: the next start serves the cache, and its refresh
    // falls back to the same cached lists.
    const auto run =
        testing::run_headless(home.path(), kNineCommands, {"--services", services, "--wait-started"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(ok_text(run, 3), R"("1.20.4")");
    EXPECT_EQ(ok_text(run, 6), R"(["20.4.237","20.4.80-beta"])");
    // The loader versions for one game version are not among the cached lists, so this command
    // fails while ids 3 and 6 still answer.
    EXPECT_NE(err_text(run, 8).find("Fabric versions"), std::string::npos) << err_text(run, 8);
}

TEST(HeadlessCatalogue, FirstStartWithoutNetworkStillStarts) {
    testing::TempDir home("headless-catalogue");
    // A server that has started and gone leaves an address where nothing listens, so connections
    // are refused at once and the test does not wait for timeouts.
    std::string closed;
    {
        testing::http::ScriptedServer gone;
        closed = gone.origin();
    }
    std::string services = "{";
    // The size is 1 while the text holds just the opening brace, so the first entry gets no comma.
    for (const char* name : testing::kCatalogueOrigins)
        services += fmt::format(R"({}"{}":"{}")", services.size() > 1 ? "," : "", name, closed);
    services += "}";
    const auto run = testing::run_headless(
        home.path(), kNineCommands,
        {"--services", write_services(home.path(), services).string(), "--wait-started"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_TRUE(run.saw_event("launcher:start"));
    // Still loading, the page's sentence by its key, with what the last
    // attempt met: the cause's text and its kind.
    const std::string still_loading = "versions.loadingFailed|Minecraft version manifest is unavailable and not cached: ";
    for (int id = 1; id <= 7; ++id) {
        // Searching backwards from position 0 can match there alone, which makes this a test of
        // the prefix; the cause after it varies and is checked separately.
        const std::string text = err_text(run, id);
        EXPECT_EQ(text.rfind(still_loading, 0), 0u) << id << ": " << text;
        EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << id << ": " << text;
        const auto* kind = run.answer(id) ? run.answer(id)->find("kind") : nullptr;
        EXPECT_TRUE(kind && kind->is_string() && kind->as_string() == "refused") << id;
    }
    // This command goes to the Quilt meta itself, so it reports its own failure and not the
    // loading message of the lists.
    EXPECT_NE(err_text(run, 9).find("Quilt versions"), std::string::npos) << err_text(run, 9);
    // A failed fetch must not leave a manifest file, as the next start would take it for a cached
    // list.
    EXPECT_FALSE(fs::exists(home / "data/.minecraft/versions/version_manifest_v2.json"));
    EXPECT_NE(
        log_text(home.path())
            .find(
                "Version lists are not loaded yet, trying again within 2s: Minecraft version manifest is unavailable and "
                "not cached"),
        std::string::npos);
}

// The start does not wait for the lists: while every request for the Mojang
// list fails, the launcher starts, and a command that needs the lists answers
// that they are still missing. Once the list can be had, the next command has
// it fetched again at once and answers from it. (What a request gets is decided
// as it arrives, so no answer depends on when a command came.)
TEST(HeadlessCatalogue, TheStartDoesNotWaitAndAFailedFirstFetchComesBack) {
    testing::TempDir home("headless-catalogue");
    testing::CatalogueFakes fakes;
    std::atomic<bool> available{false};
    const std::string manifest = testing::fixture("version_manifest_v2.json");
    // Takes the place of the fixed manifest route set up by CatalogueFakes. The other lists can be
    // fetched throughout, so a failure in this test comes from the manifest alone.
    fakes.server.handle(testing::upstream_paths().at("minecraft"), [&](const testing::http::CapturedRequest&) {
        return available ? testing::http::Reply::json(manifest) : testing::http::Reply::status(404);
    });

    testing::HeadlessSession s(home.path(),
                               {"--services", write_services(home.path(), fakes.services_json()).string()});
    // No command is sent before the start event, so seeing it proves that the start completed
    // while the manifest was still answering 404.
    ASSERT_TRUE(s.wait_for([](const json::Value& l) {
        const auto* e = l.find("event");
        return e && e->is_string() && e->as_string() == "launcher:start";
    }));
    s.send(R"({"id":1,"cmd":"get_minecraft_latest_version"})");
    // The first answer must be in before the list is made available; otherwise the fetch behind it
    // could succeed and the expected error would not come.
    ASSERT_TRUE(s.wait_for_answer(1));
    available = true;
    // Asked again: fetched again at once, without waiting for the pause between attempts.
    s.send(R"({"id":2,"cmd":"get_minecraft_latest_version"})");
    ASSERT_TRUE(s.wait_for_answer(2));
    // The answers are checked after the session has ended, on the collected run, which also holds
    // the events and leaves the cache file ready to look for.
    const auto run = s.finish();
    EXPECT_EQ(err_text(run, 1).rfind("versions.loadingFailed|Minecraft version manifest", 0), 0u) << err_text(run, 1);
    EXPECT_EQ(ok_text(run, 2), R"("1.20.4")");
    EXPECT_TRUE(run.saw_event("versions:updated"));
    EXPECT_TRUE(fs::exists(home / "data/.minecraft/versions/version_manifest_v2.json"));
}

}  // namespace
}  // namespace wrenfold
