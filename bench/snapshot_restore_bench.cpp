// A snapshot restore of a game directory of many small files (10,000 by
// default, in "config", 100 to a folder) next to what a user would run: the
// live folder moved aside, `cp -a` of the snapshot's copy and `rm -rf` of the
// old one. The restore keeps its undo and its journal and makes what it put
// in durable (one syncfs) before the old folder goes; the peer does neither,
// so a third line gives the peer with `sync -f` for reference. The two arms
// take turns round by round; medians are printed.
//
//   wrenfold_snapshot_restore_bench [--files N] [--rounds R] [--quick]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "installation/registry.hpp"
#include "installation/snapshot/create.hpp"
#include "installation/snapshot/restore.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace snapshot = wrenfold::installation::snapshot;
using wrenfold::bench::Clock;
using wrenfold::bench::run_shell;
using wrenfold::bench::seconds_since;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
    std::size_t files = 10'000;
    std::size_t rounds = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--files" && i + 1 < argc) {
            files = std::stoul(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max<std::size_t>(1, std::stoul(argv[++i]));
        } else if (a == "--quick") {
            files = 500;
            rounds = 1;
        } else {
            fmt::print(stderr, "usage: wrenfold_snapshot_restore_bench [--files N] [--rounds R] [--quick]\n");
            return 2;
        }
    }

    wrenfold::testing::TempDir home("restore-bench");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const fs::path game = home / "game";
    const fs::path root = home / "snapshots";

    // Small files of real shape: 200 B to 4 KB of text, 100 to a folder.
    std::mt19937 rng(11);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path dir = game / "config" / fmt::format("mod{:03}", i / 100);
        if (i % 100 == 0) fs::create_directories(dir);
        std::string body(200 + rng() % 3800, 'x');
        for (std::size_t k = 0; k < body.size(); k += 7) body[k] = static_cast<char>('a' + rng() % 26);
        std::ofstream(dir / fmt::format("option{:03}.toml", i % 100), std::ios::binary) << body;
        bytes += body.size();
    }

    auto installation = wrenfold::installation::Installation::make("Bench", "1.21");
    snapshot::SnapshotRequest request;
    request.installation_id = installation.id;
    request.reason = "modpack_update";
    const snapshot::Snapshot taken = snapshot::create_at_blocking(root, installation, game, std::nullopt, request);
    const fs::path copy = snapshot::snapshot_dir_at(root, installation.id, taken.id) / "files" / "config";

    const std::string peer = fmt::format("cd {} && mv config config.old && cp -a {} config && rm -rf config.old",
                                         quoted(game), quoted(copy));
    const std::string synced_peer = fmt::format(
        "cd {} && mv config config.old && cp -a {} config && sync -f config && rm -rf config.old", quoted(game),
        quoted(copy));

    // The page cache and the file system's free lists, once for each arm.
    snapshot::restore_at_blocking(game, root, std::nullopt, taken, {}, {});
    run_shell(peer);

    std::vector<double> ours, theirs, theirs_synced;
    for (std::size_t r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        snapshot::restore_at_blocking(game, root, std::nullopt, taken, {}, {});
        ours.push_back(seconds_since(start) * 1000);
        theirs.push_back(run_shell(peer) * 1000);
        theirs_synced.push_back(run_shell(synced_peer) * 1000);
    }
    if (!fs::is_regular_file(game / "config" / "mod000" / "option000.toml")) {
        fmt::print(stderr, "the restore left no config\n");
        return 1;
    }

    const double o = median(ours), t = median(theirs), ts = median(theirs_synced);
    fmt::print("{} files, {:.1f} MB in {} folders; median of {} alternating rounds (shared machine)\n", files,
               static_cast<double>(bytes) / 1e6, (files + 99) / 100, rounds);
    fmt::print("snapshot restore (undo, journal, syncfs):     {:9.2f} ms  ({:.2f}x the peer; goal <= 1.5x)\n", o,
               o / t);
    fmt::print("peer: mv aside + cp -a + rm -rf:              {:9.2f} ms\n", t);
    fmt::print("peer with sync -f before the rm -rf:          {:9.2f} ms  (the restore {:.2f}x of it)\n", ts, o / ts);
    return 0;
}
