// A real AppImage, made with the project's own runtime, updating itself from
// a loopback update service with the launcher's updater (the probe program
// inside it, support/appimage/update_probe.cc), then run again.

#include <gtest/gtest.h>

#include "platform/process/child.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "updater_support/test_signer.hpp"

namespace wrenfold::updater_support {
namespace {

namespace fs = std::filesystem;
using testing::TestKey;
using wrenfold::testing::read_file;
using wrenfold::testing::SmallDisk;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
using wrenfold::testing::http::NetworkReset;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

// The path that the endpoint template in `start` expands to for an image at 2.0.7 on 64-bit x86
// Linux. The version is part of it, so only the old image asks here; an image at 2.0.8 would ask
// at another path.
constexpr std::string_view kCheck = "/check/linux/x86_64/2.0.7";
constexpr std::string_view kDownload = "/files/Wrenfold.AppImage";

// Blocks until the program ends and returns its status with both outputs. The first call starts
// the runtime, which then stays up for later calls. Input is null, so a program that reads it gets
// end of file instead of hanging the test.
process::Output run(const process::Command& command) {
    if (!runtime::is_running()) runtime::start();
    process::SpawnOptions options;
    options.in = process::Stdio::Null;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Pipe;
    options.kill_on_drop = true;
    auto child = process::Child::spawn(command, options);
    // The child goes in as a parameter, so the coroutine's own frame owns it for as long as it is
    // suspended; a capture would live in the lambda object instead.
    return runtime::spawn([](process::Child c) -> boost::asio::awaitable<process::Output> {
               co_return co_await c.wait_with_output();
           }(std::move(child)))
        .wait();
}

// How the runtime gets the image to the program: mounted with FUSE (where
// the kernel lets it, else it falls back by itself), or extracted.
enum class Mode { Mount, Extract };

// Each test runs once per mode against two images that differ only in the version their AppRun
// passes on. The images are kept as bytes, so a test can write a fresh copy wherever it needs one
// and later compare the file with what it wrote.
class AppImageUpdate : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "tmp");
        old_image = make_appimage("2.0.7");
        new_image = make_appimage("2.0.8");
    }

    // An AppImage of the probe at `version`, as bytes.
    std::string make_appimage(const std::string& version) {
        const fs::path appdir = dir / ("AppDir-" + version);
        fs::create_directories(appdir / "usr/bin");
        fs::copy_file(WRENFOLD_UPDATE_PROBE_BIN, appdir / "usr/bin/update_probe");
        // The version comes before the caller's own arguments: `start(file, "update")` on the old
        // image ends up as `update_probe 2.0.7 update`. With `exec` the probe takes the shell's
        // place, so its exit status is the one the test sees.
        write_file(appdir / "AppRun",
                   "#!/bin/sh\nexec \"$APPDIR/usr/bin/update_probe\" " + version + " \"$@\"\n");
        fs::permissions(appdir / "AppRun", fs::perms(0755));
        const fs::path out = dir / ("Wrenfold-" + version + ".AppImage");
        process::Command make;
        make.program = "bash";
        make.args = {WRENFOLD_MAKE_APPIMAGE, WRENFOLD_APPIMAGE_RUNTIME_BIN, appdir.string(), out.string()};
        const auto made = run(make);
        // An EXPECT, since an ASSERT returns without a value and can't be used in a function that
        // returns a string.
        EXPECT_TRUE(made.status.success()) << made.stderr_bytes;
        return read_file(out);
    }

    // Runs the AppImage at `file` with `command` ("version" or "update").
    process::Output start(const fs::path& file, const std::string& command) {
        process::Command c;
        c.program = file.string();
        c.args = {command};
        // TMPDIR points into the test's own folder so that leftovers can be seen afterwards. The
        // doubled braces in the endpoint are sent as they stand, for the updater to fill in. The
        // mode reaches the image only through the last variable.
        c.env = {{"TMPDIR", (dir / "tmp").string()},
                 {"WRENFOLD_TEST_UPDATE_ENDPOINT", service.url("/check/{{target}}/{{arch}}/{{current_version}}")},
                 {"WRENFOLD_TEST_UPDATE_KEY", key.public_key_text()},
                 {"APPIMAGE_EXTRACT_AND_RUN", GetParam() == Mode::Extract ? "1" : "0"}};
        return run(c);
    }

    // The service offers 2.0.8 as `download`, signed with `signature`.
    void offer(Reply download, const std::string& signature) {
        // The signature text has several lines and a tab in its trusted comment, so it must be
        // escaped to fit in a JSON string.
        service.route(std::string(kCheck),
                      Reply::json(R"({"version":"2.0.8","notes":"fixes","url":")" + service.url(kDownload) +
                                  R"(","signature":)" + json_string(signature) + "}"));
        service.route(std::string(kDownload), std::move(download));
    }

    // Escapes newline, tab, quote and backslash, which is enough for signature texts; other
    // control characters pass through unchanged, so don't use it for arbitrary bytes.
    static std::string json_string(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '\n') out += "\\n";
            else if (c == '\t') out += "\\t";
            else if (c == '"' || c == '\\') out += std::string("\\") + c;
            else out += c;
        }
        return out + "\"";
    }

    // The AppImage at `file` is the old one, byte for byte and runnable, alone in its folder.
    void expect_old_appimage(const fs::path& file) {
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both whole images on a
        // mismatch.
        EXPECT_TRUE(read_file(file) == old_image) << "the old AppImage changed";
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0755));
        // One entry means the image itself, so a partial download or a backup left beside it fails
        // here.
        EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
        const auto ran = start(file, "version");
        EXPECT_EQ(ran.stdout_bytes, "2.0.7\n") << ran.stderr_bytes;
    }

    // Members are destroyed in reverse order, so `network` outlives the service declared after it.
    NetworkReset network;
    ScriptedServer service;
    TestKey key = TestKey::generate();
    TempDir dir{"appimage"};
    std::string old_image, new_image;
};

// The names end up in the test's full name, as in
// `AppImage/AppImageUpdate.KeepsItselfWhenAnUpdateFails/Mounted`.
INSTANTIATE_TEST_SUITE_P(AppImage, AppImageUpdate, ::testing::Values(Mode::Mount, Mode::Extract),
                         [](const auto& info) { return info.param == Mode::Mount ? "Mounted" : "Extracted"; });

TEST_P(AppImageUpdate, UpdatesItselfFromTheUpdateService) {
    const fs::path file = dir / "Apps/Wrenfold.AppImage";
    fs::create_directories(file.parent_path());
    write_file(file, old_image);
    fs::permissions(file, fs::perms(0755));
    // The signature covers the new bytes and its trusted comment names 2.0.8, the same version
    // that `offer` announces.
    offer(Reply::text(new_image), key.sign_release(new_image, "2.0.8"));

    const auto updated = start(file, "update");
    EXPECT_EQ(updated.stdout_bytes, "updated to 2.0.8\n") << updated.stderr_bytes;
    EXPECT_TRUE(updated.status.success());
    // The new image has to be at the old path, and the checks below want it still executable and
    // alone in its folder.
    EXPECT_TRUE(read_file(file) == new_image);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0755));
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // The printed version comes from the AppRun inside the image, so 2.0.8 shows that the replaced
    // file is what ran.
    const auto ran = start(file, "version");
    EXPECT_EQ(ran.stdout_bytes, "2.0.8\n") << ran.stderr_bytes;
    // Nothing of either run is left in the temporary folder.
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_P(AppImageUpdate, KeepsItselfWhenAnUpdateFails) {
    // Shares the trusted key's id, so a comparison of ids can't tell the two apart and only
    // checking the signature itself can refuse it.
    const TestKey stranger = TestKey::generate(key.key_id());
    const struct {
        const char* name;
        Reply download;
        std::string signature;
        bool read_only_folder;
        std::string expected;  // the start of the answer
    } cases[] = {
        {"a signature of another key", Reply::text(new_image), stranger.sign_release(new_image, "2.0.8"), false,
         "error unreadable: the update's signature is not valid"},
        {"a truncated download", Reply::text(new_image).reset_after(new_image.size() / 2), key.sign_release(new_image, "2.0.8"), false,
         "error broken: "},
        {"a read-only folder", Reply::text(new_image), key.sign_release(new_image, "2.0.8"), true, "error permission: "},
    };
    // Each case spoils one thing and leaves the rest valid: the truncated download, for example,
    // carries a good signature and breaks off after half the image.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new disk for each case, so that neither files nor the read-only state carry over to
        // the next one.
        SmallDisk disk(64, "appimage-folder");
        if (!disk.mounted()) {
            // Returns from the whole test, not just from this case.
            GTEST_SKIP() << disk.skip_reason();
        }
        const fs::path file = disk.path() / "Wrenfold.AppImage";
        write_file(file, old_image);
        fs::permissions(file, fs::perms(0755));
        if (c.read_only_folder) {
            // Comes after the image is written and made executable, as neither could be done on a
            // read-only disk.
            ASSERT_TRUE(disk.set_read_only(true));
        }
        offer(c.download, c.signature);

        const auto answer = start(file, "update");
        // Only the start is compared, since the rest of the message may vary. An answer shorter
        // than expected is compared whole and fails.
        EXPECT_EQ(answer.stdout_bytes.substr(0, c.expected.size()), c.expected)
            << answer.stdout_bytes << answer.stderr_bytes;
        EXPECT_FALSE(answer.status.success());
        expect_old_appimage(file);
    }
}

}  // namespace
}  // namespace wrenfold::updater_support
