// Reading a large Modrinth pack index ("modrinth.index.json", deflated in a
// pack archive on disk) into its records, next to the peer that does the
// least comparable work: inflating the same entry and nlohmann's plain parse
// of its bytes (no record rules, no duplicate keys, no exact numbers). The
// tree arm reads it the way small documents are read (the whole text, a
// tree of it, then the records), which is how large indexes were read before.
// Each read runs in a child process of its own, whose peak RSS less that of
// an idle child is the read's memory.
//
//   wrenfold_pack_index_bench [--entries N] [--rounds R] [--quick]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "modification/modpacks/formats.hpp"
#include "platform/zip/reader.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace modpacks = wrenfold::modification::modpacks;
namespace zip = wrenfold::zip;
using wrenfold::bench::Clock;
using wrenfold::bench::seconds_since;

namespace {

// Entries of the shape of the index that was reported slow: about 70 bytes each.
std::string index_text(std::size_t entries) {
    std::string s = R"({"formatVersion":1,"game":"minecraft","versionId":"1.0","name":"Big pack","files":[)";
    s.reserve(entries * 80 + 200);
    for (std::size_t i = 0; i < entries; ++i) {
        if (i) s += ',';
        s += fmt::format(R"({{"path":"mods/m{:06}.jar","downloads":["https://h/{:06}"],"fileSize":{}}})", i, i,
                         1000 + i % 9000);
    }
    s += R"(],"dependencies":{"minecraft":"1.20.1","fabric-loader":"0.15.7"}})";
    return s;
}

struct Measure {
    double seconds = 0;
    double peak_mib = 0;
    bool ok = false;
};

// Runs `f` in a child; its wall time and peak RSS (MiB).
Measure in_child(const std::function<bool()>& f) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const auto start = Clock::now();
        const bool ok = f();
        const double s = seconds_since(start);
        const double out[2] = {s, ok ? 1.0 : 0.0};
        (void)!::write(fds[1], out, sizeof out);
        ::_exit(0);
    }
    ::close(fds[1]);
    double in[2] = {0, 0};
    const bool got = ::read(fds[0], in, sizeof in) == static_cast<ssize_t>(sizeof in);
    ::close(fds[0]);
    struct rusage usage {};
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    return {in[0], static_cast<double>(usage.ru_maxrss) / 1024.0, got && in[1] != 0};
}

// The median of `rounds` children by time; the largest peak.
Measure median_of(std::size_t rounds, const std::function<bool()>& f) {
    std::vector<Measure> runs;
    for (std::size_t i = 0; i < rounds; ++i) runs.push_back(in_child(f));
    std::sort(runs.begin(), runs.end(), [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
    Measure m = runs[runs.size() / 2];
    for (const Measure& r : runs) {
        m.peak_mib = std::max(m.peak_mib, r.peak_mib);
        m.ok = m.ok && r.ok;
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t entries = 300000;
    std::size_t rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--entries" && i + 1 < argc)
            entries = std::stoul(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::stoul(argv[++i]);
        else if (a == "--quick") {
            entries = 20000;
            rounds = 1;
        } else {
            fmt::print(stderr, "usage: wrenfold_pack_index_bench [--entries N] [--rounds R] [--quick]\n");
            return 2;
        }
    }

    wrenfold::testing::TempDir tmp("pack-index-bench");
    const fs::path pack = tmp / "pack.mrpack";
    std::size_t text_bytes = 0;
    {
        // Built and written in a child, so that no child measured later shares its pages.
        const Measure made = in_child([&] {
            const std::string text = index_text(entries);
            wrenfold::testing::zip::write_zip(pack, {{"modrinth.index.json", text}, {"overrides/options.txt", "x"}});
            return true;
        });
        if (!made.ok) std::abort();
        const zip::Archive archive = zip::Archive::open(pack);
        text_bytes = archive.entry(*archive.find("modrinth.index.json")).uncompressed_size;
    }

    const Measure idle = median_of(rounds, [] { return true; });
    const Measure streamed = median_of(rounds, [&] {
        const modpacks::MrpackIndex index = modpacks::read_mrpack_index(zip::Archive::open(pack));
        return index.files.size() == entries && index.dependencies.size() == 2;
    });
    const Measure tree = median_of(rounds, [&] {
        const zip::Archive archive = zip::Archive::open(pack);
        const std::string text = archive.read(*archive.find("modrinth.index.json"), modpacks::kMaxIndexBytes);
        const auto index = wrenfold::json::from_text<modpacks::MrpackIndex>(text);
        return index.files.size() == entries;
    });
    const Measure peer = median_of(rounds, [&] {
        const zip::Archive archive = zip::Archive::open(pack);
        const std::string text = archive.read(*archive.find("modrinth.index.json"), modpacks::kMaxIndexBytes);
        const auto doc = nlohmann::json::parse(text);
        return doc["files"].size() == entries;
    });
    if (!streamed.ok || !tree.ok || !peer.ok) {
        fmt::print(stderr, "a read went wrong\n");
        return 1;
    }

    const auto line = [&](const char* what, const Measure& m) {
        const double mib = m.peak_mib - idle.peak_mib;
        fmt::print("{:<44} {:8.3f} s {:8.1f} MiB  ({:.1f} bytes per index byte)\n", what, m.seconds, mib,
                   mib * 1024 * 1024 / static_cast<double>(text_bytes));
    };
    fmt::print("{} entries, {:.1f} MB index; median of {} rounds, each in a child (idle child {:.1f} MiB)\n", entries,
               static_cast<double>(text_bytes) / 1e6, rounds, idle.peak_mib);
    line("read_mrpack_index (streamed, two passes)", streamed);
    line("whole text + tree + records (former read)", tree);
    line("peer: inflate + nlohmann::json::parse", peer);
    fmt::print("streamed: {:.2f}x the peer's time, {:.2f}x its memory\n", streamed.seconds / peer.seconds,
               (streamed.peak_mib - idle.peak_mib) / (peer.peak_mib - idle.peak_mib));
    return 0;
}
