// Costs of the resource store that must grow with their own work only.
//
// Listing: the warm reconciliation a listing of one folder of 100 jars runs,
// in a store with 900 records of other folders and in one with 90,000, the
// two taken in turn; the ratio of the two medians is the figure (goal:
// within 10 %).
//
// Sweep: sweep_one_store over a store of N blobs (10,000 and 100,000) that
// installations of 100 files each link to, 1 % of the blobs unreferenced and
// old (reaped; made again before every round) and 1 % unreferenced and young
// (kept), next to `find -printf` of the same tree (a stat of every blob and
// every installed file), in turn. Each sweep runs in a child that opens the
// store first; the peak resident memory of the sweep over the opened store
// is given, and apart from it that of opening the store (its index read).
//
//   wrenfold_store_scaling_bench [--rounds R] [--listing-only | --sweep-only] [--quick]

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "installation/registry.hpp"
#include "installation/resource_store/placement.hpp"
#include "installation/resource_store/store.hpp"
#include "installation/resource_store/sweep.hpp"
#include "platform/digest/digest.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/median_ms.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace rs = wrenfold::installation::resource_store;
namespace installation = wrenfold::installation;
using wrenfold::bench::Clock;
using wrenfold::bench::median;
using wrenfold::bench::seconds_since;

namespace {

void use_installs(const fs::path& installs, std::size_t count) {
    {
        auto s = wrenfold::config::common_config::COMMON_CONFIG->lock();
        s->minecraft_settings.default_installations_path = installs;
        s->link_resources = true;
    }
    installation::InstallationConfiguration doc;
    for (std::size_t i = 0; i < count; ++i) {
        auto inst = installation::Installation::make(fmt::format("i{:05}", i), "1.21");
        inst.id = fmt::format("i{:05}", i);
        doc.installations.push_back(inst);
    }
    if (!installation::INSTALLATIONS_CONFIG.get()) installation::INSTALLATIONS_CONFIG.set();
    installation::INSTALLATIONS_CONFIG.get()->replace(doc);
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

void set_mtime_ago(const fs::path& p, int seconds) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[1]);
    times[1].tv_sec -= seconds;
    times[0] = times[1];
    utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::uint64_t mtime_ms(const struct stat& st) {
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.starts_with(want)) return std::strtod(line.c_str() + want.size(), nullptr) / 1024.0;
    return 0;
}

// ---- listing -----------------------------------------------------------------

// A store of its own with one folder of 100 placed jars and `others`
// records of other folders, on both sides of it in key order. Gives the
// store and the folder.
std::pair<std::shared_ptr<rs::Store>, fs::path> listing_store(const fs::path& installs, std::size_t others) {
    use_installs(installs, 1);
    const fs::path folder = installs / "i00000" / "mods";
    fs::create_directories(folder);
    for (int i = 0; i < 100; ++i) {
        const std::string name = fmt::format("m{:03}.jar", i);
        write_bytes(installs / name, fmt::format("jar {}", i));
        rs::place(installs / name, folder / name, rs::Domain::Mods);
    }
    auto store = rs::opened_store(rs::primary_store_root());
    (void)store->reconcile_domain(folder);
    const auto index = store->index.lock();
    for (std::size_t k = 0; k < others; ++k) {
        const std::string key =
            fmt::format("{}/{}{:05}/mods:f{:03}.jar", installs.string(), k % 2 ? "a" : "z", k / 100, k % 100);
        index->snapshots[key] = rs::IndexedFile{std::string(40, 'a'), 10, 1};
    }
    return {store, folder};
}

void listing(const fs::path& home, std::size_t rounds) {
    const double rss_start = status_mib("VmRSS");
    const auto [few_store, few_folder] = listing_store(home / "listing-few", 900);
    const double rss_few = status_mib("VmRSS");
    const auto [many_store, many_folder] = listing_store(home / "listing-many", 90'000);
    const double rss_many = status_mib("VmRSS");
    const auto timed = [](rs::Store& store, const fs::path& folder) {
        const auto start = Clock::now();
        for (int k = 0; k < 10; ++k)
            if (store.reconcile_domain(folder).hashed != 0) std::abort();
        return seconds_since(start) * 1000 / 10;
    };
    (void)timed(*few_store, few_folder);
    (void)timed(*many_store, many_folder);
    std::vector<double> few, many;
    for (std::size_t r = 0; r < rounds; ++r) {
        // The two in turn, each first every other round.
        if (r % 2) {
            many.push_back(timed(*many_store, many_folder));
            few.push_back(timed(*few_store, few_folder));
        } else {
            few.push_back(timed(*few_store, few_folder));
            many.push_back(timed(*many_store, many_folder));
        }
    }
    const double a = median(few), b = median(many);
    fmt::print("warm reconciliation of a 100-jar folder (what its listing runs): {:.3f} ms with 900 records "
               "elsewhere, {:.3f} ms with 90,000 ({:.2f}x; goal <= 1.10), median of {} rounds in turn; the "
               "stores hold {:.1f} and {:.1f} MiB\n",
               a, b, b / a, rounds, rss_few - rss_start, rss_many - rss_few);
}

// ---- sweep -------------------------------------------------------------------

struct Measure {
    double seconds = 0;
    double open_mib = 0;   // the peak of opening the store (reading its index)
    double sweep_mib = 0;  // the sweep's peak over the opened store
    double reaped = 0;
};

// Starts a new peak of the resident set (Linux 4.0 and later).
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A child starts with what its parent holds resident: each figure is taken
// from where it begins.
Measure sweep_in_child() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        reset_peak();
        const double start_rss = status_mib("VmRSS");
        auto store = rs::opened_store(rs::primary_store_root());
        const double opened_peak = status_mib("VmHWM") - start_rss;
        // What reading the index freed goes back first: the sweep's own
        // memory would otherwise hide in it.
        malloc_trim(0);
        reset_peak();
        const double opened_rss = status_mib("VmRSS");
        const auto start = Clock::now();
        const rs::SweepReport report = rs::sweep_one_store(*store, false);
        const double took = seconds_since(start);
        const double sweep_peak = status_mib("VmHWM") - opened_rss;
        const double out[4] = {took, opened_peak, sweep_peak, static_cast<double>(report.reaped)};
        (void)!::write(fds[1], out, sizeof out);
        ::_exit(0);
    }
    ::close(fds[1]);
    double in[4] = {0, 0, 0, 0};
    (void)!::read(fds[0], in, sizeof in);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The whole: the opened store and, over it, the sweep's own peak.
    return {in[0], in[1], in[2], in[3]};
}

struct SweepRow {
    std::size_t blobs;
    Measure sweep;
    double peer;
};

SweepRow sweep_at(const fs::path& home, std::size_t blobs, std::size_t rounds) {
    const fs::path installs = home / fmt::format("sweep-{}", blobs);
    const std::size_t linked = blobs * 98 / 100, reaped = blobs / 100, young = blobs - linked - reaped;
    use_installs(installs, linked / 100);
    const fs::path root = installs / ".store";
    rs::StoreIndex index;
    std::vector<fs::path> doomed;
    const auto make_blob = [&](std::size_t k) {
        const std::string bytes = fmt::format("blob {} of {}", k, blobs);
        const std::string digest = wrenfold::digest::hash_hex(wrenfold::digest::Algorithm::Sha1, bytes);
        const fs::path blob = rs::store_path_in(root, rs::Domain::Mods, digest);
        fs::create_directories(blob.parent_path());
        write_bytes(blob, bytes);
        index.resources[digest] = rs::ResourceMeta{rs::Domain::Mods, bytes.size(), "f.jar", {}, {}, {}, {}, {}};
        return std::pair{blob, digest};
    };
    for (std::size_t k = 0; k < linked; ++k) {
        const auto [blob, digest] = make_blob(k);
        const fs::path folder = installs / fmt::format("i{:05}", k / 100) / "mods";
        if (k % 100 == 0) fs::create_directories(folder);
        const fs::path file = folder / fmt::format("f{:03}.jar", k % 100);
        fs::create_hard_link(blob, file);
        struct stat st{};
        ::stat(file.c_str(), &st);
        index.snapshots[rs::reconcile_prefix(folder) + file.filename().string()] =
            rs::IndexedFile{digest, static_cast<std::uint64_t>(st.st_size), mtime_ms(st)};
    }
    for (std::size_t k = linked; k < linked + young; ++k) (void)make_blob(k);
    std::vector<std::pair<fs::path, std::string>> old;
    for (std::size_t k = linked + young; k < blobs; ++k) {
        auto made = make_blob(k);
        set_mtime_ago(made.first, 2 * static_cast<int>(rs::kSweepGraceSeconds));
        old.push_back(std::move(made));
    }
    rs::Store::persist(root, index);
    const rs::StoreIndex pristine = index;
    ::sync();

    index = {};
    std::vector<double> times, peers, opens, sweeps;
    double reaped_each = 0;
    for (std::size_t r = 0; r < rounds; ++r) {
        // What the last sweep reaped comes back.
        for (const auto& [blob, digest] : old)
            if (!fs::exists(blob)) {
                write_bytes(blob, fmt::format("again {}", digest));
                set_mtime_ago(blob, 2 * static_cast<int>(rs::kSweepGraceSeconds));
            }
        rs::Store::persist(root, pristine);
        const auto peer = [&] {
            return wrenfold::bench::run_shell(fmt::format("find '{}' -type f -printf '%s %T@\\n' >/dev/null", installs.string()));
        };
        if (r % 2) peers.push_back(peer());
        const Measure m = sweep_in_child();
        if (r % 2 == 0) peers.push_back(peer());
        times.push_back(m.seconds);
        opens.push_back(m.open_mib);
        sweeps.push_back(m.sweep_mib);
        reaped_each = m.reaped;
    }
    if (reaped_each != static_cast<double>(reaped))
        fmt::print(stderr, "the sweep reaped {} of {} old unreferenced blobs\n", reaped_each, reaped);
    Measure m{median(times), *std::max_element(opens.begin(), opens.end()),
              *std::max_element(sweeps.begin(), sweeps.end()), reaped_each};
    fs::remove_all(installs);
    return {blobs, m, median(peers)};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t rounds = 5;
    bool quick = false, listing_only = false, sweep_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        else if (std::strcmp(argv[i], "--listing-only") == 0) listing_only = true;
        else if (std::strcmp(argv[i], "--sweep-only") == 0) sweep_only = true;
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::strtoul(argv[++i], nullptr, 10);
    }
    if (quick) rounds = 1;
    if (rounds == 0) return 2;
    wrenfold::testing::TempDir home("store-scaling-bench");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

    std::vector<SweepRow> rows;
    for (std::size_t blobs : quick ? std::vector<std::size_t>{1'000, 10'000} : std::vector<std::size_t>{10'000, 100'000})
        if (!listing_only) rows.push_back(sweep_at(home.path(), blobs, rounds));
    if (!rows.empty())
        fmt::print("sweep_one_store, installations of 100 files, 1 % of blobs reaped; median of {} rounds, each in a "
               "child, in turn with find -printf over the same tree (shared machine)\n",
               rounds);
    for (const auto& row : rows)
        fmt::print("  {:>7} blobs: {:8.3f} s  ({:.2f}x find {:.3f} s)  sweep {:.1f} MiB over the opened store "
                   "(opening it: {:.1f} MiB)\n",
                   row.blobs, row.sweep.seconds, row.sweep.seconds / row.peer, row.peer, row.sweep.sweep_mib,
                   row.sweep.open_mib);
    if (rows.size() == 2) {
        const double grow = std::log(rows[1].sweep.seconds / rows[0].sweep.seconds) /
                            std::log(static_cast<double>(rows[1].blobs) / static_cast<double>(rows[0].blobs));
        fmt::print("  growth exponent {:.2f} (goal: linear, 1.00; find's {:.2f}); memory goal < 64 MiB at {}\n", grow,
                   std::log(rows[1].peer / rows[0].peer) /
                       std::log(static_cast<double>(rows[1].blobs) / static_cast<double>(rows[0].blobs)),
                   rows[1].blobs);
    }
    // Last: the children above fork a process without other threads.
    if (!sweep_only) listing(home.path(), rounds * 3);
    wrenfold::runtime::stop();
    return 0;
}
