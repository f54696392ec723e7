// The memory of a runner that lists a big mods folder again and again, as the
// window does: ten warm listings (the cache in place) of 10,000 jars through
// get_installation_mods in one wrenfold-headless, its peak resident memory
// (VmHWM) after them and the median time of a listing, beside the same
// runner held to one allocator arena (GLIBC_TUNABLES=glibc.malloc.arena_max=1),
// the figure asked. The two runners take turns, round by round.
//
//   wrenfold_listing_memory_bench [--jars N] [--listings L] [--rounds R] [--quick]
//   (WRENFOLD_HEADLESS=<path> measures another wrenfold-headless)

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "installation/model.hpp"
#include "piped_child.hpp"
#include "platform/json/codec.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using wrenfold::bench::Clock;
using wrenfold::bench::LineChild;
using wrenfold::bench::seconds_since;

namespace {

constexpr double kAskedMib = 66;  // ten listings in one arena when this was asked

// A small jar of real layout: its loader's metadata and a few classes.
void make_jar(const fs::path& path, std::size_t i) {
    std::vector<wrenfold::testing::zip::FixtureEntry> files;
    files.push_back({"META-INF/MANIFEST.MF", fmt::format("Manifest-Version: 1.0\nImplementation-Version: 1.0.{}\n", i)});
    if (i % 2 == 0)
        files.push_back({"fabric.mod.json",
                         fmt::format(R"({{"schemaVersion":1,"id":"mod{0}","name":"Mod {0}","version":"1.{0}",)"
                                     R"("description":"A generated mod number {0}","authors":["A","B"],"icon":"icon.png"}})",
                                     i)});
    else
        files.push_back({"META-INF/mods.toml",
                         fmt::format("modLoader=\"javafml\"\n[[mods]]\nmodId=\"mod{0}\"\ndisplayName=\"Mod {0}\"\n"
                                     "version=\"2.{0}\"\nauthors=\"A, B\"\ndescription=\"A generated mod\"\n",
                                     i)});
    for (int c = 0; c < 8; ++c)
        files.push_back({fmt::format("net/example/mod{}/Class{}.class", i, c), std::string(600, static_cast<char>('a' + c))});
    wrenfold::testing::zip::write_zip(path, files);
}

struct Run {
    double peak_mib = 0;
    double listing_ms = 0;  // the median of its listings
};

// One runner: `listings` listings one after the other, then its peak.
Run listings_in_one_runner(const std::vector<std::string>& args, const fs::path& home, std::size_t listings,
                           std::size_t jars) {
    LineChild child(args, home);
    std::vector<double> times;
    for (std::size_t i = 0; i < listings; ++i) {
        const auto start = Clock::now();
        child.send(fmt::format(R"({{"id":{},"cmd":"get_installation_mods","args":{{"id":"Big"}}}})", i + 1));
        const std::string answer = child.answer();
        times.push_back(seconds_since(start) * 1000);
        // Every jar is in the answer: one "id" per mod, plus the answer's own.
        std::size_t ids = 0;
        for (std::size_t at = 0; (at = answer.find(R"("id":)", at)) != std::string::npos; at += 5) ++ids;
        if (ids < jars + 1) {
            std::fprintf(stderr, "a listing went wrong: %.200s\n", answer.c_str());
            std::exit(1);
        }
    }
    const double peak = wrenfold::bench::peak_rss_mib(child.pid());
    std::sort(times.begin(), times.end());
    return {peak, times[times.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t jars = 10000;
    std::size_t listings = 10;
    std::size_t rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--jars" && i + 1 < argc)
            jars = std::stoul(argv[++i]);
        else if (a == "--listings" && i + 1 < argc)
            listings = std::stoul(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::stoul(argv[++i]);
        else if (a == "--quick") {
            jars = 500;
            rounds = 1;
        } else {
            fmt::print(stderr, "usage: wrenfold_listing_memory_bench [--jars N] [--listings L] [--rounds R] [--quick]\n");
            return 2;
        }
    }

    wrenfold::testing::TempDir home("listing-memory-bench");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const fs::path services = wrenfold::testing::offline_services(home.path());
    const char* program = std::getenv("WRENFOLD_HEADLESS");
    const std::vector<std::string> args = {program ? program : WRENFOLD_HEADLESS_BIN, "--services", services.string(),
                                           "--wait-started"};

    {
        // The installation, its jars, and a first (cold) listing that writes the cache.
        LineChild setup(args, home.path());
        const std::string record = wrenfold::json::to_text(wrenfold::installation::model::Installation::make("Big", "1.21"));
        setup.send(R"({"id":1,"cmd":"add_installation","args":{"installation":)" + record + "}}");
        if (setup.answer().find(R"("ok")") == std::string::npos) {
            std::fprintf(stderr, "the installation could not be added\n");
            return 1;
        }
        const fs::path mods = home / "data" / ".wrenfold" / "installations" / "Big" / "mods";
        fs::create_directories(mods);
        for (std::size_t i = 0; i < jars; ++i) make_jar(mods / fmt::format("mod-{:05}.jar", i), i);
        setup.send(R"({"id":2,"cmd":"get_installation_mods","args":{"id":"Big"}})");
        (void)setup.answer();
    }

    std::vector<Run> ours, single;
    for (std::size_t r = 0; r < rounds; ++r) {
        ours.push_back(listings_in_one_runner(args, home.path(), listings, jars));
        setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=1", 1);
        single.push_back(listings_in_one_runner(args, home.path(), listings, jars));
        unsetenv("GLIBC_TUNABLES");
    }
    const auto summary = [](std::vector<Run> runs) {
        Run out;
        for (const Run& r : runs) out.peak_mib = std::max(out.peak_mib, r.peak_mib);
        std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.listing_ms < b.listing_ms; });
        out.listing_ms = runs[runs.size() / 2].listing_ms;
        return out;
    };
    const Run a = summary(ours), b = summary(single);
    fmt::print("{} warm listings of {} jars in one runner, {} rounds in turn; the largest peak, the median listing\n",
               listings, jars, rounds);
    fmt::print("{:<38} {:>10} {:>12}\n", "runner", "VmHWM", "per listing");
    fmt::print("{:<38} {:>6.1f} MiB {:>9.1f} ms\n", "wrenfold-headless", a.peak_mib, a.listing_ms);
    fmt::print("{:<38} {:>6.1f} MiB {:>9.1f} ms\n", "the same, glibc.malloc.arena_max=1", b.peak_mib, b.listing_ms);
    fmt::print("peak {:.2f}x the single arena's ({:.0f} MiB asked for 10,000 jars); listing {:.2f}x its time\n",
               a.peak_mib / b.peak_mib, kAskedMib, a.listing_ms / b.listing_ms);
    return 0;
}
