// A launcher killed during a mod's download, through the headless runner:
// the next start removes the part file the kill left and nothing of the
// player's, however much it looks like one (a hidden file of a part file's
// shape in place, on another file system through a linked mods folder, in the
// shared libraries, one another program holds open, a folder of the player's
// in the launcher's temporary folder).

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "installation/model.hpp"
#include "platform/download/part_file.hpp"
#include "platform/json/codec.hpp"
#include "support/eventually.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/http/scripted_server.hpp"
#include "support/modrinth/fake.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::testing {
namespace {

namespace fs = std::filesystem;
using http::Reply;

// Everything the launcher logged in its home.
std::string logged(const fs::path& home) {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home / "data" / "Wrenfold" / "logs", ec), end; !ec && it != end;
         it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".log") out += read_file(it->path());
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t run_marks(const fs::path& operations) {
    std::size_t n = 0;
    for (const auto& name : names_in(operations)) n += name.starts_with("run-");
    return n;
}

TEST(HeadlessSweepKill, TheNextStartTakesTheKilledDownloadAndNoPlayersFile) {
    TempDir home("sweep-kill");
    const fs::path launcher = home / "data" / ".wrenfold";
    const fs::path game = launcher / "installations" / "Alpha";
    // The linked mods folder on a file system of its own where a tmpfs can be mounted.
    SmallDisk disk(16, "sweep-drive");
    const fs::path drive = disk.mounted() ? disk.path() : home / "drive2";
    modrinth::ModrinthFake api;
    modrinth::CdnServer cdn;
    const std::string bytes(200000, 'b');
    const modrinth::FileFixture slow = cdn.file("slow.jar", bytes, {Reply::text(bytes).stall_after(1000)});
    api.versions("slowproj", {{.id = "v1", .project_id = "slowproj", .files = {slow}}});
    const fs::path services =
        services_file(home.path(), {{"modrinth_api", api.server().origin()}, {"modrinth_cdn", cdn.server().origin()}});
    const std::vector<std::string> args = {"--services", services.string(), "--wait-started"};

    const std::map<fs::path, std::string> players = {
        {drive / "mods" / ".journeymap.jar.part-0123456789ab", "through the linked mods"},
        {drive / "mods" / "sodium.jar", "a mod"},
        {game / "resourcepacks" / ".faithful.zip.part-abcdef0123456", "in place"},
        {home / "data" / ".minecraft" / "libraries" / "org" / "x" / ".x.jar.part-fedcba9876543", "a library"},
        {launcher / "tmp" / "mine" / "notes.txt", "the player's folder"},
        {launcher / "tmp" / "import-mine" / "notes.txt", "the player's folder of a like name"},
        {launcher / "tmp" / "import-Player" / "notes.txt", "the player's folder of the very shape"},
    };
    // What an import of the killed run left in the launcher's temporary
    // folder, named after the run as its part files are.
    fs::path own;
    fs::path killed;
    {
        HeadlessSession s(home.path(), args);
        s.send(invocation(1, "add_installation",
                          nlohmann::json::parse(R"({"installation":)" +
                                                json::to_text(installation::model::Installation::make("Alpha", "1.21")) +
                                                "}")));
        ASSERT_TRUE(s.wait_for_answer(1));
        fs::remove_all(game / "mods");
        fs::create_directories(drive / "mods");
        fs::create_directory_symlink(drive / "mods", game / "mods");
        for (const auto& [path, text] : players) write_file(path, text);
        s.send(invocation(2, "download_modification",
                          {{"source", "modrinth"},
                           {"installationId", "Alpha"},
                           {"modificationId", "slowproj"},
                           {"modificationName", "Slow"},
                           {"gameVersion", "1.21"},
                           {"iconUrl", "https://cdn.example/slow.png"},
                           {"websiteUrl", "https://modrinth.example/slowproj"},
                           {"author", "Author"}}));
        // The body has begun and stalls: its part file stands in the linked folder.
        ASSERT_TRUE(eventually([&] {
            for (const auto& name : names_in(drive / "mods"))
                if (name.starts_with(".slow.jar.part-")) killed = drive / "mods" / name;
            return cdn.served(slow) == 1 && !killed.empty();
        }));
        const std::string name = killed.filename().string();
        const std::string identity = name.substr(name.rfind(".part-") + 6, download::kIdentityDigits);
        own = launcher / "tmp" / ("import-" + identity + "-Ab12Cd");
        write_file(own / "manifest.json", "{}");
        const HeadlessRun run = s.kill();
        EXPECT_EQ(run.answer(2), nullptr);
    }
    ASSERT_TRUE(fs::exists(killed));
    // Another program reads one of them, without a lock.
    const int reader = ::open((drive / "mods" / ".journeymap.jar.part-0123456789ab").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    HeadlessSession s(home.path(), args);
    EXPECT_TRUE(eventually([&] { return logged(home.path()).find("unfinished download(s)") != std::string::npos; }))
        << logged(home.path());
    EXPECT_FALSE(fs::exists(killed)) << killed;
    EXPECT_FALSE(fs::exists(own)) << own;
    for (const auto& [path, text] : players) {
        EXPECT_TRUE(fs::exists(path)) << path;
        if (fs::exists(path)) {
            EXPECT_EQ(read_file(path), text) << path;
        }
    }
    // The killed run is forgotten once swept: only this run's mark is left, and it goes with a clean end.
    EXPECT_EQ(run_marks(launcher / "operations"), 1u) << ::testing::PrintToString(names_in(launcher / "operations"));
    const HeadlessRun run = s.finish();
    ::close(reader);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run_marks(launcher / "operations"), 0u);
}

}  // namespace
}  // namespace wrenfold::testing
