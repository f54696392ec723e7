// The window's start from the AppImage, as a player runs it, next to the
// same program run from disk (the AppImage's tree extracted
// beside it: the same program and libraries), under Xvfb with a warm home and
// every outside origin a closed loopback port: from the spawn to the first
// window the X server shows: run from the copy the runtime keeps in the
// user's cache, and from its FUSE mount (the cache switched off). The arms
// take turns; medians are shown, with each round's ratio (an AppImage arm
// over its tree) from lowest to highest. The goal is at most 1.1 times the
// program from disk. With --before, an earlier AppImage and its tree take
// their turns in the same rounds.
//
//   wrenfold_appimage_start_bench --appimage FILE [--before FILE] [--rounds N] [--quick]
//   (scripts/bench.sh packages build-bench and passes its AppImage)

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/desktop/desktop.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace desk = wrenfold::testing::desktop;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds from the spawn of `argv` to its first shown window; then it is
// ended with SIGTERM and waited for (untimed).
double ms_to_window(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const desk::Desktop& desktop, const fs::path& log) {
    const auto start = Clock::now();
    desk::Child child = desk::spawn(argv, env, log);
    double took = -1;
    while (child.running()) {
        if (!desk::shown_windows(desktop.display()).empty()) {
            took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(child.pid, SIGTERM);
    if (!child.exited(std::chrono::seconds(60))) child.kill_now();
    if (took < 0) {
        std::fprintf(stderr, "%s showed no window (see %s)\n", argv[0].c_str(), log.c_str());
        std::exit(1);
    }
    return took;
}

// One way to start a build's window, and its times.
struct Arm {
    std::string label;
    std::vector<std::string> argv, env;
    std::vector<double> ms;
};

// One AppImage's arms: its tree extracted on disk first, then the AppImage
// run from its copy in the cache (made by the warm-up) and from its mount.
struct Build {
    std::string label;
    fs::path logs;
    std::vector<Arm> arms;
};

// Extracts `appimage` into `dir`/squashfs-root; false (said) when it fails.
bool extract(const std::string& appimage, const fs::path& dir) {
    fs::create_directories(dir);
    fs::current_path(dir);
    desk::Child child = desk::spawn({appimage, "--appimage-extract"}, {"PATH=/usr/bin:/bin"}, dir / "x.log");
    if (!child.exited() || child.exit_code() != 0 || !fs::exists(dir / "squashfs-root/usr/bin/wrenfold")) {
        std::fprintf(stderr, "%s did not extract (see %s)\n", appimage.c_str(), (dir / "x.log").c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t rounds = 11;
    std::string appimage, before;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) rounds = 3;
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::strtoul(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--appimage") == 0 && i + 1 < argc) appimage = fs::absolute(argv[++i]).string();
        if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc) before = fs::absolute(argv[++i]).string();
    }
    if (rounds == 0 || appimage.empty()) {
        std::fprintf(stderr, "usage: wrenfold_appimage_start_bench --appimage FILE [--before FILE] [--rounds N] [--quick]\n");
        return 2;
    }

    wrenfold::testing::TempDir dir("appimage-start-bench");
    const fs::path home = dir.path() / "home";
    desk::Desktop desktop(dir.path() / "desktop");
    if (!desktop.ready()) {
        std::fprintf(stderr, "no Xvfb desktop\n");
        return 1;
    }
    const std::string services = wrenfold::testing::offline_services(home).string();
    std::vector<std::string> env = desk::window_environment(home, desktop);
    env.push_back("TMPDIR=" + (dir.path() / "tmp").string());
    fs::create_directories(dir.path() / "tmp");

    std::vector<Build> builds;
    const std::pair<std::string, std::string> files[] = {{"this build", appimage}, {"before", before}};
    for (const auto& [label, file] : files) {
        if (file.empty()) continue;
        const fs::path own = dir.path() / (builds.empty() ? "this" : "before");
        if (!extract(file, own)) return 1;
        const fs::path tree = own / "squashfs-root";
        // A runtime without the cache ignores the switch and mounts in both arms.
        builds.push_back({label, own,
                          {{"the same program from disk", {(tree / "usr/bin/wrenfold").string(), "--services", services}, {}, {}},
                           {"the AppImage (its copy in the cache)", {file, "--services", services}, {}, {}},
                           {"the AppImage (FUSE)", {file, "--services", services}, {"WRENFOLD_APPIMAGE_CACHE=0"}, {}}}});
    }
    const auto run = [&](const Build& b, std::size_t i) {
        std::vector<std::string> arm_env = env;
        arm_env.insert(arm_env.end(), b.arms[i].env.begin(), b.arms[i].env.end());
        return ms_to_window(b.arms[i].argv, arm_env, desktop, b.logs / (std::to_string(i) + ".log"));
    };
    // The first runs write the documents and the cache's copies; then every
    // arm is warm in the page cache.
    for (const Build& b : builds)
        for (std::size_t i = 0; i < b.arms.size(); ++i) run(b, i);
    for (std::size_t r = 0; r < rounds; ++r) {
        // Each build and arm goes first as often as the others, over the rounds.
        for (std::size_t k = 0; k < builds.size(); ++k) {
            Build& b = builds[(k + r) % builds.size()];
            for (std::size_t j = 0; j < b.arms.size(); ++j) {
                const std::size_t i = (j + r / builds.size()) % b.arms.size();
                b.arms[i].ms.push_back(run(b, i));
            }
        }
    }
    fmt::print("window start to its first shown window, warm, median of {} (shared machine)\n", rounds);
    for (const Build& b : builds) {
        fmt::print("{}\n", b.label);
        const double disk = wrenfold::bench::median(b.arms[0].ms);
        fmt::print("  {:<38}{:8.1f} ms\n", b.arms[0].label, disk);
        for (std::size_t i = 1; i < b.arms.size(); ++i) {
            std::vector<double> ratios;
            for (std::size_t r = 0; r < rounds; ++r) ratios.push_back(b.arms[i].ms[r] / b.arms[0].ms[r]);
            std::sort(ratios.begin(), ratios.end());
            const double ms = wrenfold::bench::median(b.arms[i].ms);
            fmt::print("  {:<38}{:8.1f} ms, {:.2f}x from disk; each round's {:.2f} median, {:.2f}-{:.2f}\n", b.arms[i].label,
                       ms, ms / disk, wrenfold::bench::median(ratios), ratios.front(), ratios.back());
        }
    }
    fmt::print("goal: the AppImage <= 1.1x the same program from disk\n");
    return 0;
}
