// Start-up of wrenfold-headless, from its spawn to its "launcher:start" line,
// with a warm home (every document written by an earlier run, the version
// list cached as a start with a network leaves it, every outside origin a
// closed loopback port), next to a floor program that links the same
// libraries and prints the same line at once. The two take turns; medians
// are shown. The goal is at most 1.2 times the floor. Pin the run for steadier
// figures: taskset -c 4-7 wrenfold_startup_bench
//
//   wrenfold_startup_bench [--rounds N] [--quick]
//   (WRENFOLD_HEADLESS=<path> measures another wrenfold-headless)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "piped_child.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds from the spawn of `args` to the line that carries
// "launcher:start" on its output; its input stays open until then, and it is
// waited for (untimed) afterwards.
double ms_to_start(std::vector<std::string> args, const fs::path& home) {
    const auto start = Clock::now();
    const wrenfold::bench::PipedChild child = wrenfold::bench::spawn_piped(args, home);
    const std::string log = (home / "child-stderr.txt").string();
    std::string seen;
    char buf[4096];
    double took = -1;
    for (;;) {
        const ssize_t n = ::read(child.from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find("\"launcher:start\"") != std::string::npos) {
            took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
    }
    ::close(child.to);  // the end of its input: it shuts down
    while (::read(child.from, buf, sizeof buf) > 0) {
    }
    ::close(child.from);
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (took < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s did not start and end cleanly (see %s)\n", args[0].c_str(), log.c_str());
        std::exit(1);
    }
    return took;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t rounds = 21;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) rounds = 3;
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::strtoul(argv[++i], nullptr, 10);
    }
    if (rounds == 0) return 2;

    // Nothing of the user's is read or written, and no network is reached.
    wrenfold::testing::TempDir home("startup-bench");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const fs::path services = wrenfold::testing::offline_services(home.path());
    // The version list as an earlier start with a network cached it: without
    // it every start would wait for the closed ports before it has a list.
    wrenfold::testing::write_file(home / "data" / ".minecraft" / "versions" / "version_manifest_v2.json", R"({
  "latest": {"release": "1.21", "snapshot": "1.21"},
  "versions": [{"id": "1.21", "type": "release", "url": "http://127.0.0.1:9/1.21.json",
                "releaseTime": "2024-06-13T08:24:03+00:00"}]
})");
    const char* program = std::getenv("WRENFOLD_HEADLESS");
    const std::vector<std::string> headless{program ? program : WRENFOLD_HEADLESS_BIN, "--services",
                                            services.string()};
    const std::vector<std::string> floor{WRENFOLD_START_FLOOR_BIN};

    // The first run writes the documents; then both are warm in the page cache.
    ms_to_start(headless, home.path());
    ms_to_start(floor, home.path());
    std::vector<double> ours, theirs;
    for (std::size_t r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            ours.push_back(ms_to_start(headless, home.path()));
            theirs.push_back(ms_to_start(floor, home.path()));
        } else {
            theirs.push_back(ms_to_start(floor, home.path()));
            ours.push_back(ms_to_start(headless, home.path()));
        }
    }
    const double o = median(ours), f = median(theirs);
    fmt::print("start-up to \"launcher:start\", warm, median of {} (shared machine)\n", rounds);
    fmt::print("  wrenfold-headless                    {:8.2f} ms\n", o);
    fmt::print("  floor (same libraries, prints once)  {:8.2f} ms\n", f);
    fmt::print("  ratio {:.2f} (goal <= 1.2)\n", o / f);
    return 0;
}
