// A folder import cut short by a kill, or refused by a full disk, and an odd
// byte in another launcher's instance file, through the headless launcher:
// what the next start finds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "installation/model.hpp"
#include "platform/text.hpp"
#include "support/eventually.hpp"
#include "support/headless.hpp"
#include "support/open_gate.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::testing {
namespace {

namespace fs = std::filesystem;
using installation::model::Installation;
using installation::model::InstallationConfiguration;

// Enough files for a kill at m150 to leave many mods on both sides of it. The full disk test
// relies on the number too: 300 files of 8192 bytes are 2457600, more than the 2097152 bytes of 2
// MiB.
constexpr int kMods = 300;

// Names a second component besides the game. Its uid has to match the one in kPatch and the file
// name below patches.
const std::string kPack = R"({"components":[{"uid":"net.minecraft","cachedVersion":"1.20.1"},
    {"uid":"org.example.extra","cachedVersion":"2.0"}]})";
const std::string kPatch = R"({"uid":"org.example.extra","mainClass":"org.example.Main"})";

// The instance file of another launcher with one escaped byte that is no text.
const std::string kOddInstanceCfg = "[General]\nname=Caf\\xe9\nnotes=caf\\xe9 \\xc3\\xa9\n";

// Builds one command for the headless launcher. The doubled braces are literal ones for fmt, so id
// 1 with args "{}" ends in "args":{}}. The args go in as they are: they must be valid JSON
// already, with text in them escaped by the caller.
std::string line(int id, const std::string& cmd, const std::string& args) {
    return fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args);
}

// Padded to three digits, so 7 gives m007.jar and 150 gives m150.jar, the name the table of kill
// points uses. Names keep one length up to 999.
std::string mod_name(int i) {
    return fmt::format("m{:03}.jar", i);
}

// A Prism instance "Inst One": 300 mods, a resource pack, a shader pack, a
// world, settings and a component patch.
struct Fixture {
    // The order of these members matters: they are initialised as declared, and each of launcher,
    // installs, prism, instance and game is built from one before it.
    fs::path home, launcher, installs, prism, instance, game;

    // Writes only the other launcher's side. The folder of the launcher under test is not created,
    // so a test can put a common.json there first, or leave it to the first start.
    explicit Fixture(const fs::path& h)
        : home(h),
          launcher(h / "data" / ".wrenfold"),
          installs(launcher / "installations"),
          prism(h / "data" / "PrismLauncher"),
          instance(prism / "instances" / "InstOne"),
          game(instance / ".minecraft") {
        write_file(instance / "instance.cfg", "[General]\nname=Inst One\n");
        write_file(instance / "mmc-pack.json", kPack);
        for (int i = 0; i < kMods; ++i) write_file(game / "mods" / mod_name(i), fmt::format("mod {}", i));
        write_file(game / "resourcepacks" / "r.zip", "resource pack");
        write_file(game / "shaderpacks" / "s.zip", "shader pack");
        write_file(game / "saves" / "World" / "level.dat", "the world");
        write_file(game / "saves" / "World" / "region" / "r.0.0.mca", std::string(20000, 'r'));
        write_file(game / "config" / "c.cfg", "cfg");
        write_file(game / "options.txt", "options");
        write_file(instance / "patches" / "org.example.extra.json", kPatch);
    }

    // A named pipe in place of a file the import reads: the copy stops there
    // until the test opens the other end.
    fs::path block_at(const std::string& relative) const {
        const fs::path fifo = instance / relative;
        // mkfifo fails when the name is taken, so the ordinary file goes first. The parent is
        // created because mods/sub, used by one case, is not part of the fixture; removing a file
        // that is not there does no harm.
        fs::remove(fifo);
        fs::create_directories(fifo.parent_path());
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << fifo;
        return fifo;
    }

    // The instance is asked for by its folder name, InstOne. The installation folder is named
    // after the name in instance.cfg instead, which is why the tests look for "Inst One".
    std::string import_line(int id) const {
        return line(id, "import_launcher_instances", R"({"kind":"prism","ids":["InstOne"]})");
    }

    // The names of the import records on disk. A missing operations folder gives an empty list as
    // well, so "no record" holds before the launcher has ever made one.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(launcher / "operations", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("import-")) out.push_back(it->path().filename().string());
        return out;
    }
};

// Every entry below `root`: a file's content, or the kind of anything else.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        // The status of the entry itself, without following links. Pipes have to be told apart
        // before reading, since opening one that has no writer would block the test for good.
        const auto type = it->symlink_status().type();
        if (type == fs::file_type::regular)
            out[rel] = read_file(it->path());
        else if (type == fs::file_type::fifo)
            out[rel] = "(fifo)";
        else
            out[rel] = "(folder)";
    }
    return out;
}

// Waits until the launcher has the pipe open for reading: only then does a
// writer's non-blocking open succeed. The descriptor keeps it blocked in its read.
int wait_for_reader(const fs::path& fifo) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        // Without a reader this open fails at once instead of waiting, and the loop tries again
        // every 5 ms. O_CLOEXEC keeps the write end out of programs started later. The caller owns
        // the descriptor and must close it.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // No reader within 120 seconds; the caller has to check for this before it relies on the
    // import being blocked.
    return -1;
}

// Empty both when no answer came and when the answer was an error, so callers print error_of next
// to the check. The value is returned as a copy and does not depend on the run staying alive.
std::optional<json::Value> ok_of(const HeadlessRun& run, int id) {
    const auto* answer = run.answer(id);
    if (!answer || !answer->find("ok")) return std::nullopt;
    return *answer->find("ok");
}

// Keeps the order of the list. Every item must have a text under "name", as the result of find is
// used without a check.
std::vector<std::string> names_of(const json::Value& installations) {
    std::vector<std::string> out;
    for (const auto& i : installations.items()) out.push_back(i.find("name")->as_string());
    return out;
}

// Every JSON document of the launcher folder parses; the registry, where
// one was written, as its record.
void expect_documents_parse(const fs::path& launcher) {
    std::error_code ec;
    for (fs::directory_iterator it(launcher, ec), end; !ec && it != end; it.increment(ec)) {
        // Looks at the top level of the folder only; records in subfolders such as operations are
        // not parsed here.
        if (it->path().extension() != ".json" || !it->is_regular_file()) continue;
        EXPECT_NO_THROW((void)json::parse(read_file(it->path()))) << it->path();
    }
    const fs::path registry = launcher / "installations.json";
    if (fs::exists(registry)) {
        EXPECT_NO_THROW((void)json::from_text<InstallationConfiguration>(read_file(registry)));
    }
}

// Each case stops the import at a known file, kills the launcher there, then starts it again on
// the same home. After that the registry, the records, the destination and the source must look as
// if the import had never been asked for.
TEST(HeadlessImportRecovery, AFolderImportCutShortByAKillIsUndoneAtTheNextStart) {
    struct Case {
        const char* point;
        std::string blocking;  // below the instance folder
        bool folder_was_there = false;
        bool linking = false;
    };
    // Ordered roughly by how far the import has got, from half the mods to the patches after the
    // last file. The last case starts with a folder already at the destination, where undoing must
    // not simply delete it.
    const Case cases[] = {
        {"among the mods", ".minecraft/mods/m150.jar"},
        {"after the mods of the top folder", ".minecraft/mods/sub/late.jar"},
        {"at the resource packs, through the store", ".minecraft/resourcepacks/r.zip", false, true},
        {"at the shader packs", ".minecraft/shaderpacks/s.zip"},
        {"after every file, at the component patches", "patches/org.example.extra.json"},
        {"into a folder that was there", ".minecraft/resourcepacks/r.zip", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        TempDir home("import-kill");
        const Fixture f(home.path());
        // Written before the first start, so the launcher already runs with linking on when the
        // import begins.
        if (c.linking) write_file(f.launcher / "common.json", R"({"link_resources":true})");
        const fs::path folder = f.installs / "Inst One";
        if (c.folder_was_there) write_file(folder / "saves" / "Old" / "level.dat", "an old world");
        const fs::path fifo = f.block_at(c.blocking);
        // Taken after the pipe is in place, so the comparison at the end expects the pipe as
        // "(fifo)" too.
        const auto source_before = tree(f.instance);
        {
            HeadlessSession s(home.path(), {"--wait-started"});
            s.send(f.import_line(1));
            // Nothing is ever written to the pipe. Holding this end open is what keeps the import
            // waiting: closing it before the kill would look like the end of the file and let the
            // copy go on.
            const int writer = wait_for_reader(fifo);
            ASSERT_GE(writer, 0) << "the import never opened " << c.blocking;
            // Killed in the middle: the import's record is on disk.
            EXPECT_EQ(f.records().size(), 1u);
            const HeadlessRun killed = s.kill();
            ::close(writer);
            // No answer means that the import was still running when it was killed, so the case
            // really tests an interruption.
            EXPECT_EQ(killed.answer(1), nullptr);
        }

        // This second start does the undoing. The command only asks for the list of installations,
        // so what is checked next is not the work of another import.
        HeadlessSession s(home.path(), {"--wait-started"});
        s.send(line(1, "get_all_installations", "{}"));
        const HeadlessRun run = s.finish();
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        const auto all = ok_of(run, 1);
        ASSERT_TRUE(all) << error_of(run.answer(1));
        EXPECT_EQ(names_of(*all), std::vector<std::string>{}) << json::to_text(*all);
        expect_documents_parse(f.launcher);
        EXPECT_EQ(f.records(), std::vector<std::string>{});
        if (c.folder_was_there)
            EXPECT_EQ(read_file(folder / "saves" / "Old" / "level.dat"), "an old world");
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
        // Neither the import nor its undoing may change the other launcher's files.
        EXPECT_EQ(tree(f.instance), source_before);
    }
}

// The same instance without a pipe in it: everything arrives and no record stays.
TEST(HeadlessImportRecovery, AnUninterruptedFolderImportArrivesWhole) {
    TempDir home("import-whole");
    const Fixture f(home.path());
    const auto run = run_headless(home.path(), {f.import_line(1)}, {"--wait-started"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto imported = ok_of(run, 1);
    ASSERT_TRUE(imported) << error_of(run.answer(1));
    // An import can succeed and still name what it could not bring over; an empty list means
    // nothing was left out.
    EXPECT_EQ(json::to_text(*imported->find("incomplete")), "[]");
    const fs::path folder = f.installs / "Inst One";
    // An ASSERT stops at the first wrong mod, where an EXPECT could report up to 300 of them.
    for (int i = 0; i < kMods; ++i) ASSERT_EQ(read_file(folder / "mods" / mod_name(i)), fmt::format("mod {}", i));
    EXPECT_EQ(read_file(folder / "saves" / "World" / "level.dat"), "the world");
    EXPECT_EQ(f.records(), std::vector<std::string>{});
    // The patch does not land in the installation's folder but among the components of the shared
    // game folder.
    EXPECT_TRUE(fs::exists(f.home / "data" / ".minecraft" / "components" / "org.example.extra" / "component.json"));
}

TEST(HeadlessImportRecovery, AFolderImportThatCannotFitIsRefusedBeforeItCopies) {
    // A disk of 2 MiB of its own. Where the system does not allow mounting one, the test is
    // skipped and does not fail.
    SmallDisk disk(2, "import-full");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    // The launcher's home stays off the small disk, so its settings and records have room and only
    // the installations folder runs short.
    TempDir home("import-full-home");
    const Fixture f(home.path());
    // 300 mods of 8 KiB do not fit on 2 MiB.
    for (int i = 0; i < kMods; ++i) write_file(f.game / "mods" / mod_name(i), std::string(8192, 'm'));
    const fs::path installs = disk / "installations";
    // Points the default installations path at the small disk. The path goes through to_text to be
    // quoted and escaped, and the closing braces end the inner and the outer object.
    write_file(f.launcher / "common.json",
               R"({"minecraft_settings":{"default_installations_path":)" + json::to_text(installs.string()) + "}}");
    const auto source_before = tree(f.instance);

    const auto run = run_headless(home.path(), {f.import_line(1)}, {"--wait-started"});
    // A refused import is not a failed run: the launcher still exits with 0 and reports the
    // refusal in the answer.
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const std::string error = error_of(run.answer(1));
    // Only the start of the message is compared, as the amounts after it depend on the sizes
    // involved.
    EXPECT_TRUE(error.starts_with("InstOne: Not enough free space in " + text::quoted(installs / "Inst One") +
                                  ": the import needs "))
        << error;
    const auto next = run_headless(home.path(), {line(1, "get_all_installations", "{}")}, {"--wait-started"});
    const auto all = ok_of(next, 1);
    ASSERT_TRUE(all) << error_of(next.answer(1));
    EXPECT_EQ(names_of(*all), std::vector<std::string>{});
    // The folder is missing because it was refused before any copy.
    EXPECT_FALSE(fs::exists(installs / "Inst One"));
    EXPECT_EQ(f.records(), std::vector<std::string>{});
    expect_documents_parse(f.launcher);
    EXPECT_EQ(tree(f.instance), source_before);
}

TEST(HeadlessImportRecovery, AnOddByteInOneInstanceFileHidesNoOtherInstance) {
    TempDir home("import-odd");
    const Fixture f(home.path());
    const fs::path odd = f.prism / "instances" / "Odd";
    write_file(odd / "instance.cfg", kOddInstanceCfg);
    write_file(odd / "mmc-pack.json", R"({"components":[{"uid":"net.minecraft","cachedVersion":"1.20.1"}]})");
    write_file(odd / ".minecraft" / "mods" / "odd.jar", "odd");
    fs::remove_all(f.instance / "patches");

    // One after the other: commands given together may run side by side.
    HeadlessSession s(home.path(), {"--wait-started"});
    s.send(line(1, "scan_launcher_instances", R"({"kind":"prism"})"));
    // The import must not start before the scan has answered, and the command after it needs the
    // import done in turn.
    ASSERT_TRUE(s.wait_for_answer(1));
    s.send(line(2, "import_launcher_instances", R"({"kind":"prism","ids":["Odd","InstOne"]})"));
    ASSERT_TRUE(s.wait_for_answer(2));
    const std::string later = json::to_text(Installation::make("Later", "1.20.1"));
    s.send(line(3, "add_installation", R"({"installation":)" + later + "}"));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto listed = ok_of(run, 1);
    ASSERT_TRUE(listed) << error_of(run.answer(1));
    // The single byte 0xE9 is not valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD. The
    // instance stays in the list under that name, and its neighbour is unaffected.
    EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"Caf\xEF\xBF\xBD", "Inst One"}));
    const auto imported = ok_of(run, 2);
    ASSERT_TRUE(imported) << error_of(run.answer(2));
    EXPECT_EQ(names_of(*imported->find("installations")), (std::vector<std::string>{"Caf\xEF\xBF\xBD", "Inst One"}));
    // A further installation can still be added, so the replaced name has not made the registry
    // unusable.
    ASSERT_TRUE(ok_of(run, 3)) << error_of(run.answer(3));

    // What was answered is what the next start finds.
    const auto next = run_headless(home.path(), {line(1, "get_all_installations", "{}")}, {"--wait-started"});
    ASSERT_EQ(next.exit_code, 0) << next.stderr_text;
    const auto all = ok_of(next, 1);
    ASSERT_TRUE(all);
    EXPECT_EQ(names_of(*all), (std::vector<std::string>{"Caf\xEF\xBF\xBD", "Inst One", "Later"}));
    // Only the bad byte is replaced: the 0xE9 becomes U+FFFD, while the pair C3 A9 behind it is a
    // valid character and is kept. The first item is the odd instance, as the names just compared
    // show.
    EXPECT_EQ(json::read<Installation>(all->items()[0]).other_settings.description, "caf\xEF\xBF\xBD \xC3\xA9");
    EXPECT_EQ(read_file(f.installs / "Caf\xEF\xBF\xBD" / "mods" / "odd.jar"), "odd");
    expect_documents_parse(f.launcher);
}

// An archive import killed while it extracts: its folder is the launcher's
// own, never one in the game folder, and the next start removes it.
TEST(HeadlessImportRecovery, AnArchiveImportCutShortByAKillLeavesNothingAfterTheNextStart) {
    TempDir home("archive-kill");
    const fs::path launcher = home / "data" / ".wrenfold";
    const fs::path drop = home / "drop";
    fs::create_directories(drop);
    zip::write_zip(drop / "pack.zip", {{"minecraftinstance.json", R"({"name":"Pack","gameVersion":"1.20.4"})"},
                                       {"mods/a.jar", "a"}});
    // The names directly inside a folder. A missing folder gives an empty list, so the checks
    // below accept a tmp folder that is gone as well as one that is empty.
    const auto entries = [](const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        return out;
    };
    {
        // Holds the launcher as it opens pack.zip, which fixes the moment of the kill. The block
        // ends gate and session before the next start. Systems without such a gate skip the test.
        OpenGate gate(drop, "pack.zip");
        if (!gate.armed()) GTEST_SKIP() << gate.skip_reason();
        HeadlessSession s(home.path(), {"--wait-started"});
        s.send(line(1, "import_modpack_archive", R"({"path":)" + json::to_text((drop / "pack.zip").string()) + "}"));
        ASSERT_TRUE(gate.wait_held());
        // Held as it opens the archive: the extraction folder is made.
        EXPECT_EQ(entries(launcher / "tmp").size(), 1u);
        const HeadlessRun killed = s.kill();
        EXPECT_EQ(killed.answer(1), nullptr);
    }
    HeadlessSession s(home.path(), {"--wait-started"});
    // Polled because the removal may still be going on after the start has been reported, and done
    // before finish, while the launcher is running.
    EXPECT_TRUE(eventually([&] { return entries(launcher / "tmp").empty(); })) << entries(launcher / "tmp").size();
    s.send(line(1, "get_all_installations", "{}"));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto all = ok_of(run, 1);
    ASSERT_TRUE(all) << error_of(run.answer(1));
    EXPECT_EQ(names_of(*all), std::vector<std::string>{});
    EXPECT_EQ(entries(home / "data" / ".minecraft"), std::vector<std::string>{});
    // The archive belongs to the user and stays, whatever became of the import.
    EXPECT_TRUE(fs::exists(drop / "pack.zip"));
}

}  // namespace
}  // namespace wrenfold::testing
