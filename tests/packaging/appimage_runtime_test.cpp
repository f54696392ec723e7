// The AppImage runtime (packaging/appimage/runtime.c) as a player's desktop
// meets it: a task manager's End, a kill -9, a second start beside a running
// one, and its own --appimage-* options. The image holds a shell AppRun that
// reports what it saw into $PROBE_OUT.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <set>
#include <vector>

#include "support/desktop/desktop.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::packaging {
namespace {

namespace fs = std::filesystem;
namespace desktop = wrenfold::testing::desktop;
using wrenfold::testing::eventually;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
using wrenfold::testing::desktop::Child;

constexpr std::chrono::seconds kGuard{30};

// "wait": reports its pid and APPDIR, then waits for a signal, which it names
// in "signal" before it exits 0. "exit": exits 0. Every start is counted.
constexpr const char* kAppRun = R"(#!/bin/sh
report() { printf '%s\n' "$2" >"$PROBE_OUT/$1.new" && mv "$PROBE_OUT/$1.new" "$PROBE_OUT/$1"; }
echo "$1" >>"$PROBE_OUT/started"
case "$1" in
exit) exit 0 ;;
wait)
  for s in TERM INT HUP; do trap "report signal $s; kill \$sleeper; exit 0" $s; done
  sleep 1000 &
  sleeper=$!
  report appdir "$APPDIR"
  report pid $$
  wait $sleeper
  exit 0 ;;
esac
exit 3
)";

// Mount and Extract run with the cache's copy off; Cache with it on.
enum class Mode { Mount, Extract, Cache };

class AppImageRuntime : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "tmp");
        fs::create_directories(out);
        const fs::path appdir = dir.path() / "AppDir";
        write_file(appdir / "AppRun", kAppRun);
        fs::permissions(appdir / "AppRun", fs::perms(0755));
        write_file(appdir / "usr/share/doc/wrenfold/copyright", "notices");
        write_file(appdir / "usr/lib/libthing.so", "library");
        Child made = desktop::spawn({desktop::which("bash"), WRENFOLD_MAKE_APPIMAGE, WRENFOLD_APPIMAGE_RUNTIME_BIN,
                                           appdir.string(), image.string()},
                                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, dir.path() / "make.log");
        ASSERT_TRUE(made.exited(kGuard));
        ASSERT_EQ(made.exit_code(), 0) << read_file(dir.path() / "make.log");
    }

    // A program a failed check left running ends with the test (its trap
    // stops its sleeper), and with it a runtime that waits for it.
    void TearDown() override {
        for (const pid_t pid : programs) ::kill(pid, SIGTERM);
    }

    Child start(const std::string& what, const std::string& log = "runtime.log", const std::vector<std::string>& more = {},
                const fs::path& file = {}) {
        std::vector<std::string> env = {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR=" + (dir.path() / "tmp").string(), "PROBE_OUT=" + out.string(),
            "HOME=" + dir.path().string(),
            std::string("APPIMAGE_EXTRACT_AND_RUN=") + (GetParam() == Mode::Extract ? "1" : "0"),
            std::string("WRENFOLD_APPIMAGE_CACHE=") + (GetParam() == Mode::Cache ? "1" : "0")};
        env.insert(env.end(), more.begin(), more.end());
        return desktop::spawn({(file.empty() ? image : file).string(), what}, env, dir.path() / log);
    }

    // A report of the probe, without its newline; empty until it is made.
    std::string report(const std::string& name) const {
        std::error_code ec;
        if (!fs::exists(out / name, ec)) return {};
        std::string text = read_file(out / name);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // Waits for a fresh "wait" start's reports and returns the runtime.
    Child start_waiting(const std::vector<std::string>& more = {}, const fs::path& file = {}) {
        fs::remove(out / "pid");
        fs::remove(out / "signal");
        Child runtime = start("wait", "runtime.log", more, file);
        EXPECT_TRUE(eventually([&] { return !report("pid").empty(); }, kGuard)) << read_file(dir.path() / "runtime.log");
        if (!report("pid").empty()) programs.push_back(std::stoi(report("pid")));
        return runtime;
    }

    static std::set<std::string> entries(const fs::path& folder) {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
        return names;
    }
    std::set<std::string> temp_entries() const { return entries(dir.path() / "tmp"); }

    // Ends a "wait" start with SIGTERM, as a desktop's End does.
    static void end(Child& runtime) {
        ::kill(runtime.pid, SIGTERM);
        const bool ended = runtime.exited(kGuard);
        if (!ended) runtime.kill_now();
        ASSERT_TRUE(ended);
        EXPECT_EQ(runtime.exit_code(), 0);
    }

    // Makes the image again from its folder: a new file in its place.
    void remake() {
        Child made = desktop::spawn({desktop::which("bash"), WRENFOLD_MAKE_APPIMAGE, WRENFOLD_APPIMAGE_RUNTIME_BIN,
                                     (dir.path() / "AppDir").string(), image.string()},
                                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, dir.path() / "make.log");
        ASSERT_TRUE(made.exited(kGuard));
        ASSERT_EQ(made.exit_code(), 0) << read_file(dir.path() / "make.log");
    }

    TempDir dir{"appimage-runtime"};
    fs::path out = dir.path() / "out";
    std::vector<pid_t> programs;
    fs::path image = dir.path() / "Wrenfold.AppImage";
};

INSTANTIATE_TEST_SUITE_P(AppImage, AppImageRuntime, ::testing::Values(Mode::Mount, Mode::Extract),
                         [](const auto& info) { return info.param == Mode::Mount ? "Mounted" : "Extracted"; });

TEST_P(AppImageRuntime, PassesASignalSentToItOnToTheProgramAndCleansUp) {
    const std::pair<int, const char*> signals[] = {{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};
    for (const auto& [sig, name] : signals) {
        SCOPED_TRACE(name);
        Child runtime = start_waiting();
        const fs::path appdir = report("appdir");
        ASSERT_TRUE(fs::exists(appdir / "AppRun"));
        ::kill(runtime.pid, sig);
        const bool ended = runtime.exited(kGuard);
        if (!ended) runtime.kill_now();
        ASSERT_TRUE(ended) << "the runtime did not end on " << name;
        EXPECT_EQ(report("signal"), name);
        EXPECT_EQ(runtime.exit_code(), 0);
        EXPECT_TRUE(temp_entries().empty());
    }
}

TEST_P(AppImageRuntime, ANextStartRemovesWhatAKilledRunLeftAndOnlyThat) {
    Child killed = start_waiting();
    const std::string pid = report("pid");
    const fs::path left = report("appdir");
    ::kill(killed.pid, SIGKILL);
    ASSERT_TRUE(killed.exited(kGuard));
    // The program goes with its runtime.
    EXPECT_TRUE(eventually([&] { return report("signal") == "TERM"; }, kGuard));
    EXPECT_TRUE(eventually([&] { return ::kill(std::stoi(pid), 0) != 0; }, kGuard));
    // The folder it ran from is left behind.
    EXPECT_TRUE(temp_entries().contains(left.filename().string()));

    // Look-alikes that are not a dead run's: another user's, one without a
    // lock, one of another name.
    const fs::path tmp = dir.path() / "tmp";
    const std::string kept[] = {"appimage_extracted_wrenfold_Others", "appimage_extracted_wrenfold_NoLock",
                                "appimage_extracted_wrenfold_TooLong", ".mount_wrenfold_Others"};
    for (const auto& name : kept) fs::create_directories(tmp / name);
    write_file(tmp / kept[0] / ".wrenfold-runtime.lock", "");
    ASSERT_EQ(::chown((tmp / kept[0]).c_str(), 4242, 4242), 0);
    write_file(tmp / kept[2] / ".wrenfold-runtime.lock", "");
    write_file(tmp / kept[3] / ".wrenfold-runtime.lock", "");
    ASSERT_EQ(::chown((tmp / kept[3]).c_str(), 4242, 4242), 0);

    // A run still going while the next one starts keeps its folder.
    Child live = start_waiting();
    const fs::path live_dir = report("appdir");

    Child next = start("exit", "next.log");
    ASSERT_TRUE(next.exited(kGuard));
    EXPECT_EQ(next.exit_code(), 0) << read_file(dir.path() / "next.log");
    std::set<std::string> expected(std::begin(kept), std::end(kept));
    expected.insert(live_dir.filename().string());
    EXPECT_EQ(temp_entries(), expected);
    EXPECT_TRUE(fs::exists(live_dir / "AppRun"));

    ::kill(live.pid, SIGTERM);
    ASSERT_TRUE(live.exited(kGuard));
    expected.erase(live_dir.filename().string());
    EXPECT_EQ(temp_entries(), expected);
}

TEST_P(AppImageRuntime, AnswersItsOwnOptionsWithoutStartingTheProgram) {
    const struct {
        const char* option;
        int code;
        const char* says;
    } cases[] = {
        {"--appimage-help", 0, "--appimage-mount"},
        {"--appimage-help", 0, "Usage: Wrenfold.AppImage "},
        {"--appimage-version", 0, "Wrenfold AppImage runtime "},
        {"--appimage-offset", 0, ""},
        {"--appimage-portable-home", 1, "unknown option --appimage-portable-home"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const std::string log = std::string(c.option + 2) + ".log";
        Child runtime = start(c.option, log);
        ASSERT_TRUE(runtime.exited(kGuard));
        EXPECT_EQ(runtime.exit_code(), c.code);
        EXPECT_NE(read_file(dir.path() / log).find(c.says), std::string::npos) << read_file(dir.path() / log);
    }
    EXPECT_EQ(report("started"), "");
    EXPECT_TRUE(temp_entries().empty());
}

// The files under squashfs-root after each extraction in one folder.
TEST_P(AppImageRuntime, ExtractsIntoSquashfsRootAgainAndOnlyWhatAPatternMatches) {
    if (GetParam() == Mode::Extract) GTEST_SKIP() << "extraction does not depend on FUSE";
    const fs::path root = dir.path() / "squashfs-root";
    const auto files = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (!e.is_directory()) names.insert(fs::relative(e.path(), root).string());
        return names;
    };
    const auto extract = [&](const std::string& pattern) {
        const std::string command = "cd '" + dir.path().string() + "' && exec '" + image.string() +
                                    "' --appimage-extract " + pattern;
        Child runtime = desktop::spawn({desktop::which("sh"), "-c", command}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                                       dir.path() / "extract.log");
        EXPECT_TRUE(runtime.exited(kGuard));
        return runtime.exit_code();
    };
    const std::set<std::string> all = {"AppRun", "usr/lib/libthing.so", "usr/share/doc/wrenfold/copyright"};
    ASSERT_EQ(extract(""), 0) << read_file(dir.path() / "extract.log");
    EXPECT_EQ(files(), all);

    // Again into the same folder: a changed file is made anew, the player's own is left.
    write_file(root / "AppRun", "changed");
    write_file(root / "mine", "kept");
    ASSERT_EQ(extract(""), 0) << read_file(dir.path() / "extract.log");
    EXPECT_EQ(read_file(root / "AppRun").substr(0, 9), "#!/bin/sh");
    EXPECT_EQ(read_file(root / "mine"), "kept");

    const struct {
        const char* pattern;
        std::set<std::string> files;
    } cases[] = {
        {"'usr/share/doc/*'", {"usr/share/doc/wrenfold/copyright"}},
        {"usr/lib", {"usr/lib/libthing.so"}},
        {"'*.so'", {"usr/lib/libthing.so"}},
        {"AppRun", {"AppRun"}},
        {"nothing-matches", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        fs::remove_all(root);
        ASSERT_EQ(extract(c.pattern), 0) << read_file(dir.path() / "extract.log");
        EXPECT_EQ(files(), c.files);
    }
    EXPECT_EQ(report("started"), "");
}

TEST_P(AppImageRuntime, MountsItsImageForOtherProgramsUntilASignal) {
    if (GetParam() == Mode::Extract) GTEST_SKIP() << "mounting is the FUSE case alone";
    Child runtime = start("--appimage-mount");
    const fs::path log = dir.path() / "runtime.log";
    ASSERT_TRUE(eventually([&] { return read_file(log).find('\n') != std::string::npos || !runtime.running(); },
                           kGuard));
    std::string said = read_file(log);
    if (said.find("FUSE could not mount") != std::string::npos) GTEST_SKIP() << said;
    ASSERT_TRUE(runtime.running()) << said;
    const fs::path mounted = said.substr(0, said.find('\n'));
    EXPECT_TRUE(fs::exists(mounted / "AppRun")) << said;
    EXPECT_EQ(report("started"), "");
    ::kill(runtime.pid, SIGTERM);
    ASSERT_TRUE(runtime.exited(kGuard));
    EXPECT_EQ(runtime.exit_code(), 0);
    EXPECT_TRUE(temp_entries().empty());
}

// The copy of the image kept in the user's cache, which a start runs from.
class AppImageCache : public AppImageRuntime {
  protected:
    fs::path cache = dir.path() / ".cache/wrenfold-appimage";
};
INSTANTIATE_TEST_SUITE_P(AppImage, AppImageCache, ::testing::Values(Mode::Cache), [](const auto&) { return "Cached"; });

TEST_P(AppImageCache, RunsFromTheCopyTheFirstStartMadeUntilTheFileChanges) {
    Child first = start_waiting();
    const fs::path copy = report("appdir");
    EXPECT_EQ(copy.parent_path(), cache) << read_file(dir.path() / "runtime.log");
    EXPECT_TRUE(copy.filename().string().starts_with("run-")) << copy;
    EXPECT_EQ(read_file(copy / "usr/lib/libthing.so"), "library");
    ASSERT_NO_FATAL_FAILURE(end(first));
    EXPECT_EQ(report("signal"), "TERM");
    // Neither a mount nor a temporary copy; the cache's copy stays.
    EXPECT_TRUE(temp_entries().empty());
    EXPECT_EQ(entries(cache), std::set<std::string>{copy.filename().string()});

    // The next start takes it as it is: a file put beside it is still there.
    write_file(copy / "mine", "kept");
    Child second = start_waiting();
    EXPECT_EQ(report("appdir"), copy.string());
    ASSERT_NO_FATAL_FAILURE(end(second));
    EXPECT_EQ(read_file(copy / "mine"), "kept");

    // An update writes a new file: its first start makes a new copy and the
    // old one, which no run holds, goes.
    ASSERT_NO_FATAL_FAILURE(remake());
    Child updated = start_waiting();
    const fs::path fresh = report("appdir");
    EXPECT_NE(fresh, copy);
    EXPECT_FALSE(fs::exists(fresh / "mine"));
    EXPECT_EQ(entries(cache), std::set<std::string>{fresh.filename().string()});
    ASSERT_NO_FATAL_FAILURE(end(updated));
    EXPECT_EQ(report("started"), "wait\nwait\nwait");
}

TEST_P(AppImageCache, KeepsWhatARunHoldsAndRemovesWhatNoneDoes) {
    // Another AppImage file's copy, in use while this one starts.
    const fs::path other = dir.path() / "Other.AppImage";
    fs::copy_file(image, other);
    Child live = start_waiting({}, other);
    const std::string live_copy = fs::path(report("appdir")).filename().string();
    ASSERT_TRUE(live_copy.starts_with("run-")) << live_copy;

    const struct {
        const char* name;
        bool lock;  // a lock file that no run holds
        bool kept;
    } left[] = {
        {"run-0-0-0-0.0-0.0", true, false},  // a file that is gone or changed
        {"new-Killed", true, false},         // its maker was killed
        {"new-Making", false, true},         // its maker has not put its lock in place yet
        {"gone-7-run-1-1-1-1.0-1.0", false, false},  // a removal cut short
        {"notes", false, true},              // not the runtime's
    };
    std::set<std::string> expected{live_copy};
    for (const auto& l : left) {
        fs::create_directories(cache / l.name / "usr");
        if (l.lock) write_file(cache / l.name / ".wrenfold-runtime.lock", "");
        if (l.kept) expected.insert(l.name);
    }
    Child next = start("exit", "next.log");
    ASSERT_TRUE(next.exited(kGuard));
    EXPECT_EQ(next.exit_code(), 0) << read_file(dir.path() / "next.log");
    const std::set<std::string> after = entries(cache);
    std::set<std::string> own;
    for (const auto& name : after)
        if (!expected.contains(name)) own.insert(name);
    ASSERT_EQ(own.size(), 1u) << ::testing::PrintToString(after);
    EXPECT_TRUE(own.begin()->starts_with("run-")) << *own.begin();
    EXPECT_TRUE(fs::exists(cache / live_copy / "AppRun"));

    // Once that run ends, the next start of this file removes its copy.
    ASSERT_NO_FATAL_FAILURE(end(live));
    Child last = start("exit", "last.log");
    ASSERT_TRUE(last.exited(kGuard));
    expected.erase(live_copy);
    expected.insert(*own.begin());
    EXPECT_EQ(entries(cache), expected);
}

// Elsewhere (XDG_CACHE_HOME), the copy goes to a folder this user alone may
// write; where there is none, the mount serves.
TEST_P(AppImageCache, KeepsItsCopyOnlyWhereThisUserAloneMayWriteIt) {
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const struct {
        const char* what;
        const char* cache_home;
        std::function<void()> arrange;
        bool copy;  // runs from a copy there, else from the mount
        fs::path untouched;
    } cases[] = {
        {"a cache of its own", "own", [] {}, true, {}},
        {"a file where the cache folder goes", "file-cache", [&] { write_file(dir.path() / "file-cache", ""); }, false,
         dir.path() / "file-cache"},
        {"a cache folder others may write to", "shared",
         [&] {
             fs::create_directories(dir.path() / "shared/wrenfold-appimage");
             fs::permissions(dir.path() / "shared/wrenfold-appimage", fs::perms(0777));
         },
         false, dir.path() / "shared/wrenfold-appimage"},
        {"a link in place of the cache folder", "linked",
         [&] {
             fs::create_directories(dir.path() / "linked");
             fs::create_directory_symlink(elsewhere, dir.path() / "linked/wrenfold-appimage");
         },
         false, elsewhere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        Child runtime = start_waiting({"XDG_CACHE_HOME=" + (dir.path() / c.cache_home).string()});
        const fs::path appdir = report("appdir");
        EXPECT_EQ(appdir.parent_path(), c.copy ? dir.path() / c.cache_home / "wrenfold-appimage" : dir.path() / "tmp")
            << read_file(dir.path() / "runtime.log");
        ASSERT_NO_FATAL_FAILURE(end(runtime));
        EXPECT_TRUE(temp_entries().empty());
        if (fs::is_directory(c.untouched)) {
            EXPECT_TRUE(entries(c.untouched).empty());
        }
    }
    EXPECT_FALSE(fs::exists(cache));
}

}  // namespace
}  // namespace wrenfold::packaging
