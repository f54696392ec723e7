/*
 * Checks the VisualVM installation from download to launch, the flags that make a JVM record
 * itself, and the zip extraction. The fixture redirects the game folder and the download origin to
 * a temporary folder and a scripted server, and archive() builds the zip that server delivers.
 * ensure_visualvm() needs an expected digest before it requests anything, then unpacks below
 * tools/visualvm, and launch_visualvm() starts the script from there. Folder setting, origin and
 * digest are global, so they are put back after each fixture test. The JFR test runs a real Java
 * program.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "platform/digest/digest.hpp"
#include "platform/process/child.hpp"
#include "platform/runtime/task.hpp"
#include "profiler/profiler.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/http/scripted_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::profiler {
namespace {

namespace fs = std::filesystem;
using config::common_config::COMMON_CONFIG;
using testing::http::Reply;

// Points the game directory of the settings and the "visualvm" origin at the test's own.
class VisualVmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved before it is overwritten, so TearDown can restore it. Each lock is a temporary
        // that ends with its statement; holding one across the next lock() could block.
        previous_ = COMMON_CONFIG->lock()->minecraft_settings.default_game_path;
        COMMON_CONFIG->lock()->minecraft_settings.default_game_path = game_.path();
        config::origins::replace("visualvm", server_.origin());
    }
    void TearDown() override {
        COMMON_CONFIG->lock()->minecraft_settings.default_game_path = previous_;
        config::origins::reset();
        // Clears the expected digest again; FailureTexts starts from the state in which none is
        // set.
        replace_visualvm_sha256(std::nullopt);
    }

    // A release archive whose "visualvm" prints its arguments into `record`.
    std::string archive(const fs::path& record, bool with_escape = true) {
        testing::TempDir tmp("vvm-zip");
        // The script is stored as 0644, so the installation itself has to make it executable. The
        // mode of the conf file combines the regular-file type, 0666 and the set-user-id bit
        // 04000, which must not survive.
        std::vector<testing::zip::FixtureEntry> entries{
            {"visualvm_221/", "", 0755},
            {"visualvm_221/bin/visualvm", "#!/bin/sh\necho \"$@\" > '" + record.string() + "'\n", 0644},
            {"visualvm_221/etc/visualvm.conf", "conf", 0100666 | 04000},
        };
        if (with_escape) entries.push_back({"../escaped.txt", "out", 0644});
        // The zip is read back into memory, so the temporary folder may vanish when the function
        // returns.
        testing::zip::write_zip(tmp / "a.zip", entries);
        return testing::read_file(tmp / "a.zip");
    }

    testing::TempDir game_{"vvm-game"};
    testing::http::ScriptedServer server_;
    config::common_config::OptionalPath previous_;
};

TEST_F(VisualVmTest, DownloadsChecksUnpacksAndStartsVisualVm) {
    testing::LogCapture logs;
    const auto record = game_ / "record.txt";
    const auto zip = archive(record);
    server_.route(std::string(kVisualVmArchivePath), Reply::status(200, zip));
    // The digest is taken from the very bytes being served, so the comparison succeeds.
    replace_visualvm_sha256(digest::hash_hex(digest::Algorithm::Sha256, zip));

    const auto exe = runtime::spawn(ensure_visualvm()).wait();
    EXPECT_EQ(exe, game_ / "tools" / "visualvm" / "visualvm_221" / "bin" / "visualvm");
    EXPECT_EQ(visualvm_executable(), exe);
    // perms::all covers the bits of 0777 alone, while the next check uses perms::mask, which
    // includes set-user-id. The 0666 there also shows that the mode is set explicitly, since a
    // usual umask of 022 would leave 0644.
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    // Modes are kept within 0777: no set-user-id bit from an archive.
    EXPECT_EQ(fs::status(game_ / "tools/visualvm/visualvm_221/etc/visualvm.conf").permissions() & fs::perms::mask,
              static_cast<fs::perms>(0666));
    // Unpacked in tools/visualvm, "../escaped.txt" would land in tools. The second check shows
    // that the entry is skipped, not moved inside the folder.
    EXPECT_FALSE(fs::exists(game_ / "tools" / "escaped.txt"));
    EXPECT_FALSE(fs::exists(game_ / "tools" / "visualvm" / "escaped.txt"));
    EXPECT_EQ(logs.matching("Downloading VisualVM 2.2.1...").size(), 1u);
    EXPECT_EQ(logs.matching("VisualVM installed at " + exe.string()).size(), 1u);

    // Present now: no request, no log line.
    const auto requests = server_.requests().size();
    const auto records = logs.records().size();
    EXPECT_EQ(runtime::spawn(ensure_visualvm()).wait(), exe);
    EXPECT_EQ(server_.requests().size(), requests);
    EXPECT_EQ(logs.records().size(), records);

    runtime::spawn(launch_visualvm(4242)).wait();
    EXPECT_EQ(logs.matching("Launching VisualVM for PID 4242").size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Launching does not wait for the script to finish. The shell creates the record file empty
    // before echo writes to it, so the loop waits for content, for at most 60 seconds.
    while (testing::read_file(record).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(testing::read_file(record), "--openpid 4242\n");
}

TEST_F(VisualVmTest, FailureTexts) {
    const auto zip = archive(game_ / "r");
    // Catches ProfilerError alone; an exception of another type leaves the lambda and fails the
    // test.
    const auto fails_with = [](const std::string& text) {
        try {
            runtime::spawn(ensure_visualvm()).wait();
            ADD_FAILURE() << "succeeded";
        } catch (const ProfilerError& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    };
    // Without an expected digest nothing is downloaded.
    server_.route(std::string(kVisualVmArchivePath), Reply::status(200, zip));
    fails_with("VisualVM download is not configured in this build");
    EXPECT_TRUE(server_.requests().empty());

    // Has the length of a SHA-256 in hex but not the right value, so the failure comes from the
    // comparison. The message must show both digests.
    replace_visualvm_sha256(std::string(64, 'a'));
    fails_with("VisualVM archive does not match its expected SHA-256 (expected " + std::string(64, 'a') + ", got " +
               digest::hash_hex(digest::Algorithm::Sha256, zip) + ")");
    EXPECT_FALSE(fs::exists(game_ / "tools" / "visualvm" / "visualvm_221"));

    // The digest is still the wrong one, so this text also shows that the HTTP status is examined
    // before the content.
    server_.route(std::string(kVisualVmArchivePath), Reply::status(404, "gone"));
    fails_with("VisualVM download failed: HTTP 404 Not Found");

    // A file where the tools folder belongs.
    std::ofstream(game_ / "tools").put('x');
    server_.route(std::string(kVisualVmArchivePath), Reply::status(200, zip));
    replace_visualvm_sha256(digest::hash_hex(digest::Algorithm::Sha256, zip));
    try {
        runtime::spawn(ensure_visualvm()).wait();
        ADD_FAILURE();
    } catch (const ProfilerError& e) {
        // Only the beginning is compared, because the rest depends on the system's error text.
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to create tools directory: ")) << e.what();
    }
}

TEST_F(VisualVmTest, TheFolderFollowsTheGamePathSetting) {
    testing::TempDir other("vvm-other");
    EXPECT_EQ(visualvm_dir(), game_ / "tools" / "visualvm");
    COMMON_CONFIG->lock()->minecraft_settings.default_game_path = other.path();
    // The folder is worked out from the setting at each call, so a change takes effect without a
    // restart.
    EXPECT_EQ(visualvm_dir(), other / "tools" / "visualvm");
}

// Words are matched with their case, and VisualVM has two accepted spellings.
TEST(Profiler, KindWords) {
    EXPECT_EQ(parse_profiler_kind("jfr"), ProfilerKind::Jfr);
    EXPECT_EQ(parse_profiler_kind("visualvm"), ProfilerKind::VisualVm);
    EXPECT_EQ(parse_profiler_kind("visual_vm"), ProfilerKind::VisualVm);
    EXPECT_EQ(parse_profiler_kind("JFR"), std::nullopt);
    EXPECT_EQ(debug_name(ProfilerKind::VisualVm), "VisualVm");
}

// The arguments are taken by value, so they live in the coroutine's own frame and stay valid while
// the process runs.
runtime::awaitable<process::ExitStatus> run_java(std::vector<std::string> args) {
    auto child = process::Child::spawn({.program = "/usr/bin/java", .args = std::move(args)});
    co_return co_await child.wait();
}

TEST(Profiler, JfrRecordsIntoADirectoryWithSpaces) {
    testing::TempDir tmp("jfr");
    const auto game_dir = tmp / "my game dir";
    fs::create_directories(game_dir);
    auto args = jfr_args(game_dir);
    // Stops the test here if the count is wrong, since the lines below index the list.
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "-XX:+UnlockDiagnosticVMOptions");
    EXPECT_EQ(args[1], "-XX:+DebugNonSafepoints");
    EXPECT_EQ(args[2], "-XX:StartFlightRecording=filename=" + (game_dir / "flight-recording.jfr").string() +
                           ",settings=profile,dumponexit=true");
    args.insert(args.end(), {"-cp", testing::fake_game::jar().string(), "FakeGame"});
    // The arguments go to the process as a list with no shell between, so the path with spaces
    // stays a single argument. The recording is written when the JVM exits, hence the wait before
    // looking at the file.
    EXPECT_TRUE(runtime::spawn(run_java(args)).wait().success());
    EXPECT_GT(fs::file_size(game_dir / "flight-recording.jfr"), 0u);
}

TEST(Profiler, ExtractZipSkipsEntriesThatClimbOut) {
    testing::TempDir tmp("extract");
    // "a/../../up2.txt" goes down one level and up two, so it ends beside the target although it
    // starts harmlessly. The other two climb directly or use an absolute path.
    testing::zip::write_zip(tmp / "a.zip", {{"a/b.txt", "b"}, {"../up.txt", "x"}, {"a/../../up2.txt", "y"}, {"/abs.txt", "z"}});
    const auto bytes = testing::read_file(tmp / "a.zip");
    fs::create_directories(tmp / "target");
    // Entries that lead outside are passed over without an error, and the good one is still
    // written. Bytes that are no zip do throw, as checked at the end.
    extract_zip(bytes, tmp / "target");
    EXPECT_EQ(testing::read_file(tmp / "target" / "a" / "b.txt"), "b");
    EXPECT_FALSE(fs::exists(tmp / "up.txt"));
    EXPECT_FALSE(fs::exists(tmp / "up2.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
    EXPECT_THROW(extract_zip("not a zip", tmp / "target"), std::exception);
}

}  // namespace
}  // namespace wrenfold::profiler
