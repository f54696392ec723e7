// Places generated jars into two installations through the resource store,
// next to sha1sum of the same files plus cp and cp -l; and a warm
// reconciliation of a content folder next to find listing sizes and times.
//   wrenfold_resource_store_bench [--quick]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "timing.hpp"
#include "config/common_config.hpp"
#include "installation/resource_store/placement.hpp"
#include "installation/resource_store/store.hpp"
#include "platform/runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace rs = wrenfold::installation::resource_store;

namespace {

using wrenfold::bench::Clock;
using wrenfold::bench::run_shell;
using wrenfold::bench::seconds_since;

// Errors land in ec and go no further, so a tree that is missing or can't be fully removed doesn't
// end the run with an exception.
void drop_dir(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
    const int jars = quick ? 30 : 300;
    const int listed = quick ? 200 : 2000;
    const std::size_t jar_size = 1'700'000;  // 300 jars: about 500 MB

    // The process id in the name keeps two runs at once out of each other's files. Both variables
    // are set before main touches the configuration or the store, so what reads them from here on
    // finds the scratch folder.
    const fs::path home = fs::temp_directory_path() / ("wrenfold-store-bench-" + std::to_string(getpid()));
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const fs::path installs = home / "installations";
    {
        // The braces end the lock's life before any jar is placed.
        auto s = wrenfold::config::common_config::COMMON_CONFIG->lock();
        s->minecraft_settings.default_installations_path = installs;
    }
    const fs::path source = home / "source";
    fs::create_directories(source);
    // The fixed seed gives the same jars on every run. The generator runs on from one jar to the
    // next, so their contents differ and none can stand in for another.
    std::mt19937_64 random(42);
    std::string bytes(jar_size, '\0');
    for (int i = 0; i < jars; ++i) {
        // 1,700,000 is 212,500 times 8, so the last step ends exactly at the end of the buffer and
        // no zero tail is left.
        for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
            const auto v = random();
            std::memcpy(bytes.data() + k, &v, 8);
        }
        // The unnamed stream is closed at the end of the statement, so the whole file is written
        // before anything reads it.
        std::ofstream(source / ("mod-" + std::to_string(i) + ".jar"), std::ios::binary) << bytes;
    }

    // Peers: hash every file, copy them into one folder, link them into another.
    const fs::path peer = home / "peer";
    fs::create_directories(peer / "a");
    fs::create_directories(peer / "b");
    // The bytes are copied once, into a; b gets hard links to those copies. The && chain stops at
    // the first command that fails.
    const double peer_time = run_shell("cd '" + source.string() + "' && sha1sum *.jar >/dev/null && cp *.jar '" +
                                       (peer / "a").string() + "' && cp -l '" + (peer / "a").string() + "'/*.jar '" +
                                       (peer / "b").string() + "'");
    drop_dir(peer);

    const auto start = Clock::now();
    // All of A comes before B: in the first pass each jar's content is new to the store, in the
    // second it has been placed before. 300 jars make 600 placements, timed as one sum against the
    // peer's whole command.
    for (const char* game : {"A", "B"})
        for (int i = 0; i < jars; ++i) {
            const std::string name = "mod-" + std::to_string(i) + ".jar";
            rs::place(source / name, installs / game / "mods" / name, rs::Domain::Mods);
        }
    const double store_time = seconds_since(start);
    std::printf("place %d jars (%.0f MB) into two installations: store %.3f s, sha1sum+cp+cp -l %.3f s, ratio %.2f (goal <= 1.25)\n",
                jars, jars * jar_size / 1e6, store_time, peer_time, store_time / peer_time);

    // A warm reconciliation of a folder of many small files.
    const fs::path folder = installs / "C" / "mods";
    fs::create_directories(folder);
    for (int i = 0; i < listed; ++i) std::ofstream(folder / ("f-" + std::to_string(i) + ".jar")) << i;
    auto store = rs::opened_store(rs::primary_store_root());
    // This first pass is left out of the timing: the files were written straight into the folder,
    // not placed, and the rounds below are to measure a folder already reconciled.
    store->reconcile_domain(folder);
    const int rounds = 5;
    double warm = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto s = Clock::now();
        store->reconcile_domain(folder);
        warm += seconds_since(s);
    }
    double listing = 0;
    // Printing size and time makes find stat each file. The doubled backslash leaves the \n for
    // find to interpret.
    for (int r = 0; r < rounds; ++r)
        listing += run_shell("find '" + folder.string() + "' -type f -printf '%s %T@\\n' >/dev/null");
    // Times are means per round; the ratio can use the sums, since both sides ran the same number
    // of rounds.
    std::printf("warm reconcile of %d files: %.4f s, find -printf %.4f s, ratio %.2f (goal <= 2)\n", listed,
                warm / rounds, listing / rounds, warm / listing);

    drop_dir(home);
    wrenfold::runtime::stop();
    return 0;
}
