// The window's start from the AppImage (mounted with FUSE, as a player runs
// it) next to the same program run from disk (the AppImage's tree extracted
// beside it: the same program and libraries), under Xvfb with a warm home and
// every outside origin a closed loopback port: from the spawn to the first
// window the X server shows. The two take turns; medians are shown. The goal
// is at most 1.1 times the program from disk.
//
//   wrenfold_appimage_start_bench --appimage FILE [--rounds N] [--quick]
//   (scripts/bench.sh packages build-bench and passes its AppImage)

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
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

}  // namespace

int main(int argc, char** argv) {
    std::size_t rounds = 11;
    std::string appimage;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) rounds = 3;
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::strtoul(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--appimage") == 0 && i + 1 < argc) appimage = fs::absolute(argv[++i]).string();
    }
    if (rounds == 0 || appimage.empty()) {
        std::fprintf(stderr, "usage: wrenfold_appimage_start_bench --appimage FILE [--rounds N] [--quick]\n");
        return 2;
    }

    wrenfold::testing::TempDir dir("appimage-start-bench");
    const fs::path home = dir.path() / "home";
    desk::Desktop desktop(dir.path() / "desktop");
    if (!desktop.ready()) {
        std::fprintf(stderr, "no Xvfb desktop\n");
        return 1;
    }
    // The tree the AppImage carries, on disk, beside it.
    fs::current_path(dir.path());
    desk::Child extract = desk::spawn({appimage, "--appimage-extract"}, {"PATH=/usr/bin:/bin"}, dir.path() / "x.log");
    const fs::path tree = dir.path() / "squashfs-root";
    if (!extract.exited() || extract.exit_code() != 0 || !fs::exists(tree / "usr/bin/wrenfold")) {
        std::fprintf(stderr, "%s did not extract (see %s)\n", appimage.c_str(), (dir.path() / "x.log").c_str());
        return 1;
    }

    const std::string services = wrenfold::testing::offline_services(home).string();
    std::vector<std::string> env = desk::window_environment(home, desktop);
    env.push_back("TMPDIR=" + (dir.path() / "tmp").string());
    fs::create_directories(dir.path() / "tmp");
    const std::vector<std::string> mounted{appimage, "--services", services};
    const std::vector<std::string> from_disk{(tree / "usr/bin/wrenfold").string(), "--services", services};

    // The first runs write the documents; then both are warm in the page cache.
    ms_to_window(mounted, env, desktop, dir.path() / "appimage.log");
    ms_to_window(from_disk, env, desktop, dir.path() / "disk.log");
    std::vector<double> image_ms, disk_ms;
    for (std::size_t r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            image_ms.push_back(ms_to_window(mounted, env, desktop, dir.path() / "appimage.log"));
            disk_ms.push_back(ms_to_window(from_disk, env, desktop, dir.path() / "disk.log"));
        } else {
            disk_ms.push_back(ms_to_window(from_disk, env, desktop, dir.path() / "disk.log"));
            image_ms.push_back(ms_to_window(mounted, env, desktop, dir.path() / "appimage.log"));
        }
    }
    const double a = wrenfold::bench::median(image_ms), d = wrenfold::bench::median(disk_ms);
    fmt::print("window start to its first shown window, warm, median of {} (shared machine)\n", rounds);
    fmt::print("  the AppImage (FUSE)                   {:8.1f} ms\n", a);
    fmt::print("  the same program from disk            {:8.1f} ms\n", d);
    fmt::print("  ratio {:.2f} (goal <= 1.1)\n", a / d);
    return 0;
}
