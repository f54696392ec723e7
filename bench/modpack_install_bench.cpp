// install_modpack of a Modrinth pack of N small mods (jars of about 4.8 KB)
// through the headless runner, the mods served on loopback by nginx and by a
// plain Node.js file server (the slower fake), next to the peer a user would
// run: `curl --parallel --parallel-max 8` of the same files from the same
// server plus `sha1sum -c` of them. From nginx the install runs with resource
// linking off and on, from the Node server with it off. The install makes its
// files durable before it answers; the peer does not, so a last column gives
// the peer with `sync -f` of its folder. The time is from sending the command
// to its answer, the runner started and answering; each arm runs in a copy of
// a launcher folder past its first start, the arms in turn round by round;
// medians. Last, the system calls per pack file (store off, then on, from
// nginx): `strace -c -f` of a runner that installs the pack less one that
// does not, divided by the pack's files, and the threads the install made.
// With --link, a pack of N mods of about 210 KB (200 make the 42 MB pack a
// player on Wi-Fi installs) also goes through a player's link
// (tests/support/http/shaped_link.hpp, 50 Mbit/s in all) in front of nginx
// and the fakes, the peer's curl through the same link: 40 ms and 200 ms to
// each first byte, where the link, not the launcher, should be the limit;
// then 40 ms with every 3rd connection reset before its answer, next to curl
// trying again (`--retry 5 --retry-all-errors`, as plain --retry leaves a
// reset alone). With --memory SMALL LARGE, only the runner's peak memory
// (VmHWM) over a whole install of SMALL and of LARGE mods, store off and on,
// and the memory each further file costs.
//
//   wrenfold_modpack_install_bench [--mods N ...] [--node-mods N ...] [--link N] [--memory SMALL LARGE]
//                                  [--rounds R] [--quick]
//   (--node-mods 0: no Node.js rows; --rounds 0: only the system calls;
//   WRENFOLD_HEADLESS=<path> measures another wrenfold-headless;
//   WRENFOLD_HEADLESS_BEFORE=<path> adds arms of an earlier build to each row)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "machine.hpp"
#include "peers.hpp"
#include "piped_child.hpp"
#include "platform/digest/digest.hpp"
#include "support/headless.hpp"
#include "support/http/shaped_link.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using wrenfold::bench::Clock;
using wrenfold::bench::median;
using wrenfold::bench::seconds_since;

namespace {

// Ends the benchmark through main, so that the peers' destructors stop them.
struct Stop {};

// One headless runner; its standard output is read line by line.
class Runner {
  public:
    // `prefix` goes before the program (a tracer and its options); `program`
    // is another build of the runner, when given.
    Runner(const fs::path& home, const fs::path& services, std::vector<std::string> prefix = {},
           const char* program = nullptr) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        if (!program) program = std::getenv("WRENFOLD_HEADLESS");
        std::vector<std::string> args = std::move(prefix);
        for (std::string a : {std::string(program ? program : WRENFOLD_HEADLESS_BIN), std::string("--services"),
                              services.string(), std::string("--wait-started")})
            args.push_back(std::move(a));
        const auto child = wrenfold::bench::spawn_piped(std::move(args), home);
        pid_ = child.pid;
        to_ = child.to;
        from_ = fdopen(child.from, "r");
    }
    ~Runner() {
        ::close(to_);
        // Whatever it still writes is read, so that it is never stuck on a full pipe.
        char* buf = nullptr;
        std::size_t cap = 0;
        while (getline(&buf, &cap, from_) > 0) {
        }
        std::free(buf);
        std::fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    }
    // The answer line of invocation `id`; events are skipped.
    std::string answer(int id) {
        const std::string start = fmt::format(R"({{"id":{},)", id);
        char* buf = nullptr;
        std::size_t cap = 0;
        for (;;) {
            const ssize_t n = getline(&buf, &cap, from_);
            if (n <= 0) {
                std::free(buf);
                std::fprintf(stderr, "the runner ended early\n");
                throw Stop{};
            }
            if (std::string_view(buf, static_cast<std::size_t>(n)).starts_with(start)) {
                std::string line(buf, static_cast<std::size_t>(n));
                std::free(buf);
                return line;
            }
        }
    }

  private:
    pid_t pid_ = 0;
    int to_ = -1;
    std::FILE* from_ = nullptr;
};

struct Pack {
    std::string project;
    std::vector<std::pair<std::string, std::string>> fetches;  // url, file name
    std::string sums;                                          // sha1sum -c input
};

// The counts of `strace -c` output: calls by system call name, "total" too.
std::map<std::string, double> strace_counts(const fs::path& file) {
    std::map<std::string, double> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        // "% time seconds usecs/call calls [errors] syscall", the last line's name "total".
        if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
        out[w.back()] += std::strtod(w[3].c_str(), nullptr);
    }
    return out;
}

// Where `name` is on PATH.
std::optional<fs::path> program_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// The benchmark's state: its folders, the fakes and the launcher folder
// every arm copies.
struct Bench {
    fs::path tmp;
    fs::path template_home;
    wrenfold::testing::modrinth::ModrinthFake& api;
    wrenfold::testing::modrinth::CdnServer& cdn;
    std::size_t rounds;
    // WRENFOLD_HEADLESS_BEFORE: an earlier build measured beside this one.
    const char* before = nullptr;
    std::mt19937_64 random{11};
    int next_pack = 0;

    // A pack of `mods` mods of about `mean` bytes written under `www` and listed at `origin`.
    Pack make_pack(const fs::path& www, const std::string& origin, std::size_t mods, std::size_t mean = 4'800) {
        Pack pack;
        pack.project = fmt::format("pack{}", next_pack++);
        nlohmann::json files = nlohmann::json::array();
        for (std::size_t i = 0; i < mods; ++i) {
            std::string payload(mean * 3 / 4 + random() % (mean / 2), '\0');
            for (std::size_t k = 0; k + 8 <= payload.size(); k += 8) {
                const auto v = random();
                std::memcpy(payload.data() + k, &v, 8);
            }
            const std::string name = fmt::format("m{:05}-{}.jar", i, pack.project);
            // A jar as a mod is one, so that the mods page's read of its metadata is counted too.
            const std::string bytes = wrenfold::testing::modpacks::zip_bytes(
                tmp, "mod.jar",
                {{"fabric.mod.json",
                  fmt::format(R"({{"schemaVersion":1,"id":"m{0}","version":"1.0.{0}","name":"Mod {0}"}})", i)},
                 {"data.bin", payload}});
            const std::string path = fmt::format("/data/P{:05}/versions/V{}/{}", i, pack.project, name);
            fs::create_directories((www / path.substr(1)).parent_path());
            std::ofstream(www / path.substr(1), std::ios::binary) << bytes;
            const std::string url = origin + path;
            files.push_back(wrenfold::testing::modpacks::mrpack_file("mods/" + name, url, bytes));
            pack.fetches.emplace_back(url, name);
            pack.sums +=
                fmt::format("{}  {}\n", wrenfold::digest::hash_hex(wrenfold::digest::Algorithm::Sha1, bytes), name);
        }
        const std::string archive = wrenfold::testing::modpacks::zip_bytes(
            tmp, pack.project + ".mrpack",
            {{"modrinth.index.json", wrenfold::testing::modpacks::index_json(files)}, {"overrides/options.txt", "x"}});
        const auto served = cdn.file(pack.project + ".mrpack", archive);
        api.versions(pack.project,
                     {{.id = "v" + pack.project, .project_id = pack.project, .version_number = "1.0", .files = {served}}});
        return pack;
    }

    // A fresh launcher folder with the store setting given.
    fs::path home_for(const std::string& tag, bool linking) {
        const fs::path home = tmp / ("home-" + tag);
        fs::remove_all(home);
        fs::copy(template_home, home, fs::copy_options::recursive);
        std::ofstream(home / "data" / ".wrenfold" / "common.json")
            << fmt::format(R"({{"link_resources":{},"parallel_downloads":8}})", linking ? "true" : "false");
        return home;
    }

    fs::path services_for(const fs::path& home) {
        return wrenfold::testing::services_file(
            home, {{"modrinth_api", api.server().origin()}, {"modrinth_cdn", cdn.server().origin()}});
    }

    // The seconds from the command to its answer; the runner answering before
    // the clock starts. A failed install ends the benchmark, but an earlier
    // build's is counted (it may not survive what the link does).
    double install(const Pack& pack, bool linking, const char* program = nullptr) {
        const fs::path home = home_for(pack.project, linking);
        double took = 0;
        bool failed = false;
        {
            Runner runner(home, services_for(home), {}, program);
            runner.send(R"({"id":0,"cmd":"get_all_installations","args":{}})");
            (void)runner.answer(0);
            ::sync();
            const auto start = Clock::now();
            runner.send(install_command(pack));
            const std::string line = runner.answer(1);
            took = seconds_since(start);
            if (line.find(R"("ok":)") == std::string::npos) {
                std::fprintf(stderr, "install failed: %s", line.c_str());
                if (!program) throw Stop{};
                failed = true;
            }
        }
        fs::remove_all(home);
        return failed ? -1 : took;
    }

    static std::string install_command(const Pack& pack) {
        return fmt::format(
            R"({{"id":1,"cmd":"install_modpack","args":{{"source":"modrinth","modpackId":"{}","modpackName":"Bench"}}}})",
            pack.project);
    }

    static constexpr const char* kParallel = "--parallel --parallel-max 8";

    // curl (`options`) of the pack's files, sha1sum -c of them, `sync -f` when asked.
    double curl(const Pack& pack, bool sync, const std::string& options) {
        const fs::path dir = tmp / "peer";
        fs::create_directories(dir);
        std::ofstream(dir / "sums.txt") << pack.sums;
        std::vector<std::pair<std::string, std::string>> fetches;
        for (const auto& [url, name] : pack.fetches) fetches.emplace_back(url, (dir / name).string());
        ::sync();
        const auto start = Clock::now();
        const auto fetched = wrenfold::bench::curl_seconds(dir, fetches, options);
        (void)wrenfold::bench::run_shell(fmt::format("cd '{}' && sha1sum --quiet -c sums.txt", dir.string()));
        if (sync) (void)wrenfold::bench::run_shell(fmt::format("sync -f '{}'", dir.string()));
        const double took = seconds_since(start);
        if (!fetched) throw Stop{};
        fs::remove_all(dir);
        return took;
    }

    // One row: the install (store off, and on when asked) and both peers, in turn over the rounds.
    void row(std::string_view server, const Pack& pack, std::size_t mods, bool with_store,
             const std::string& peer_options = kParallel) {
        std::vector<double> off, on, peer, synced;
        std::vector<std::function<void()>> arms = {[&] { off.push_back(install(pack, false)); },
                                                   [&] { peer.push_back(curl(pack, false, peer_options)); },
                                                   [&] { synced.push_back(curl(pack, true, peer_options)); }};
        if (with_store) arms.push_back([&] { on.push_back(install(pack, true)); });
        std::vector<double> before_off, before_on;
        if (before) {
            arms.push_back([&] { before_off.push_back(install(pack, false, before)); });
            if (with_store) arms.push_back([&] { before_on.push_back(install(pack, true, before)); });
        }
        for (std::size_t r = 0; r < rounds; ++r)
            for (std::size_t k = 0; k < arms.size(); ++k) arms[(r + k) % arms.size()]();
        const double p = median(peer), ps = median(synced), o = median(off);
        const auto with = [&](double v, double of) { return fmt::format("{:8.2f}x", v / of); };
        fmt::print("{:<6} {:>6} {:>10.3f} s {:>12} {:>10.3f} s {:>9} {:>9} {:>10.3f} s {:>10} {:>9}\n", server, mods, o,
                   with_store ? fmt::format("{:10.3f} s", median(on)) : std::string("-"), p, with(o, p),
                   with_store ? with(median(on), p) : std::string("-"), ps, with(o, ps),
                   with_store ? with(median(on), ps) : std::string("-"));
        const auto failures = [](const std::vector<double>& v) { return std::ranges::count(v, -1.0); };
        if (before && failures(before_off) + failures(before_on) > 0) {
            fmt::print("{:<6} {:>6}   the earlier build (WRENFOLD_HEADLESS_BEFORE) failed {} of {} installs\n", "before",
                       mods, failures(before_off) + failures(before_on), before_off.size() + before_on.size());
        } else if (before) {
            const double bo = median(before_off);
            fmt::print("{:<6} {:>6} {:>10.3f} s {:>12} {:>12} {:>9} {:>9}   the earlier build (WRENFOLD_HEADLESS_BEFORE); "
                       "this build / it: off {:.2f}x{}\n",
                       "before", mods, bo, with_store ? fmt::format("{:10.3f} s", median(before_on)) : std::string("-"),
                       "", with(bo, p), with_store ? with(median(before_on), p) : std::string("-"), o / bo,
                       with_store ? fmt::format(", on {:.2f}x", median(on) / median(before_on)) : std::string());
        }
        std::fflush(stdout);
    }

    // The system calls of a runner that starts, answers and, when `pack` is
    // given, installs it (with the store on or off), counted by `strace -c -f`.
    std::map<std::string, double> traced(const fs::path& strace, const Pack* pack, bool linking = false) {
        const fs::path home = home_for("strace", linking);
        const fs::path out = tmp / "strace.txt";
        {
            Runner runner(home, services_for(home), {strace.string(), "-f", "-c", "-o", out.string(), "--"});
            runner.send(R"({"id":0,"cmd":"get_all_installations","args":{}})");
            (void)runner.answer(0);
            if (pack) {
                runner.send(install_command(*pack));
                if (runner.answer(1).find(R"("ok":)") == std::string::npos) {
                    std::fprintf(stderr, "the traced install failed\n");
                    throw Stop{};
                }
            }
        }
        fs::remove_all(home);
        return strace_counts(out);
    }

    // The runner's peak resident memory (VmHWM, MiB) over an install of `pack`.
    double peak_of_install(const Pack& pack, bool linking) {
        const fs::path home = home_for(pack.project + "-memory", linking);
        double peak = 0;
        {
            Runner runner(home, services_for(home));
            runner.send(R"({"id":0,"cmd":"get_all_installations","args":{}})");
            (void)runner.answer(0);
            runner.send(install_command(pack));
            if (runner.answer(1).find(R"("ok":)") == std::string::npos) {
                std::fprintf(stderr, "the measured install failed\n");
                throw Stop{};
            }
            peak = wrenfold::bench::peak_rss_mib(runner.pid());
        }
        fs::remove_all(home);
        return peak;
    }

    // The memory a pack file costs over a whole install: the runner's peak at
    // `small` and at `large` mods, store off and on, and the slope between.
    void memory(const fs::path& www, const std::string& origin, std::size_t small, std::size_t large) {
        const Pack a = make_pack(www, origin, small), b = make_pack(www, origin, large);
        fmt::print("peak memory of the runner over a whole install (VmHWM), nginx:\n");
        for (const bool linking : {false, true}) {
            const double pa = peak_of_install(a, linking), pb = peak_of_install(b, linking);
            fmt::print("  store {:<3} {:>6} mods {:7.1f} MiB, {:>6} mods {:7.1f} MiB: {:.2f} KiB a further file "
                       "(goal <= 1.5 KB)\n",
                       linking ? "on" : "off", small, pa, large, pb,
                       (pb - pa) * 1024.0 / static_cast<double>(large - small));
            std::fflush(stdout);
        }
    }

    void syscalls(const Pack& pack, std::size_t mods) {
        const auto strace = program_path("strace");
        if (!strace) {
            fmt::print("system calls skipped: needs strace\n");
            return;
        }
        const auto base = traced(*strace, nullptr);
        for (const bool linking : {false, true}) {
            const auto with = traced(*strace, &pack, linking);
            const auto per = [&](const std::string& name) {
                const auto b = base.find(name), w = with.find(name);
                const double d = (w == with.end() ? 0 : w->second) - (b == base.end() ? 0 : b->second);
                return d / static_cast<double>(mods);
            };
            std::vector<std::pair<double, std::string>> top;
            for (const auto& [name, n] : with)
                if (name != "total") top.emplace_back(per(name), name);
            std::sort(top.rbegin(), top.rend());
            // Every call a file costs, down to one in twenty files: what the count is made of.
            std::string most;
            for (std::size_t i = 0; i < top.size() && top[i].first >= 0.05; ++i)
                most += fmt::format("{}{} {:.2f}", i ? ", " : "", top[i].second, top[i].first);
            // The threads the install made: a hand-off per file shows as many.
            const double threads = per("clone3") * static_cast<double>(mods);
            fmt::print("system calls per pack file, store {}, nginx, {} mods (strace -c -f, less a runner that installs "
                       "nothing): {:.2f}  ({}; {:.0f} threads made){}\n",
                       linking ? "on" : "off", mods, per("total"), most, threads,
                       linking ? "" : "   (goal <= 15)");
        }
    }
};

}  // namespace

int run(int argc, char** argv);

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Stop&) {
        return 1;
    }
}

int run(int argc, char** argv) {
    std::vector<std::size_t> sizes, node_sizes, link_sizes, memory_sizes;
    bool node_given = false;
    std::size_t rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mods" && i + 1 < argc)
            sizes.push_back(std::stoul(argv[++i]));
        else if (a == "--node-mods" && i + 1 < argc) {
            node_given = true;
            if (const std::size_t n = std::stoul(argv[++i])) node_sizes.push_back(n);
        }
        else if (a == "--link" && i + 1 < argc)
            link_sizes.push_back(std::stoul(argv[++i]));
        else if (a == "--memory" && i + 2 < argc) {
            memory_sizes.push_back(std::stoul(argv[++i]));
            memory_sizes.push_back(std::stoul(argv[++i]));
        }
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::stoul(argv[++i]);
        else if (a == "--quick") {
            sizes = {100};
            node_sizes = {100};
            node_given = true;
            link_sizes = {200};
            rounds = 1;
        } else {
            std::fprintf(stderr, "usage: wrenfold_modpack_install_bench [--mods N ...] [--node-mods N ...] "
                                 "[--link N] [--memory SMALL LARGE] [--rounds R] [--quick]\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes = {4000};
    // --node-mods 0 leaves the Node.js rows out.
    if (!node_given) node_sizes = {1000, 4000};
    // --rounds 0: the system calls alone.
    if (rounds == 0) {
        node_sizes.clear();
        link_sizes.clear();
    }
    std::signal(SIGPIPE, SIG_IGN);
    wrenfold::bench::print_machine();

    wrenfold::testing::TempDir tmp("modpack-install-bench");
    const fs::path www = tmp / "www";
    fs::create_directories(www);
    auto nginx = wrenfold::bench::start_nginx(www, tmp.path());
    if (!nginx) return 0;
    auto node = wrenfold::bench::start_node_server(www);
    wrenfold::testing::modrinth::ModrinthFake api;
    wrenfold::testing::modrinth::CdnServer cdn;
    Bench bench{.tmp = tmp.path(),
                .template_home = tmp / "template-home",
                .api = api,
                .cdn = cdn,
                .rounds = rounds,
                .before = std::getenv("WRENFOLD_HEADLESS_BEFORE")};

    // A launcher folder past its first start (built-in icons written and
    // the like), copied for every arm: the install is measured alone.
    {
        const fs::path services = wrenfold::testing::services_file(bench.template_home, {});
        Runner runner(bench.template_home, services);
        runner.send(R"({"id":0,"cmd":"get_all_installations","args":{}})");
        (void)runner.answer(0);
    }

    if (memory_sizes.size() == 2 && memory_sizes[1] > memory_sizes[0]) {
        bench.memory(www, nginx.url("http", ""), memory_sizes[0], memory_sizes[1]);
        return 0;
    }

    fmt::print("install_modpack through wrenfold-headless from loopback nginx and a Node.js file server; median of {} "
               "rounds, arms in turn (shared machine)\n",
               rounds);
    fmt::print("{:<6} {:>6} {:>12} {:>12} {:>12} {:>9} {:>9} {:>12} {:>10} {:>9}\n", "server", "mods", "store off",
               "store on", "curl+sha1sum", "off/peer", "on/peer", "peer+sync", "off/synced", "on/synced");
    std::optional<std::pair<Pack, std::size_t>> traced_pack;
    for (const std::size_t mods : sizes) {
        Pack pack = bench.make_pack(www, nginx.url("http", ""), mods);
        if (rounds) bench.row("nginx", pack, mods, true);
        traced_pack.emplace(std::move(pack), mods);
    }
    if (node) {
        for (const std::size_t mods : node_sizes) {
            const Pack pack = bench.make_pack(www, node.url("http", ""), mods);
            bench.row("node", pack, mods, false);
        }
    }
    if (!link_sizes.empty()) {
        // Everything the install fetches goes through the link: the fakes (API and pack archive) and nginx.
        struct LinkRow {
            const char* name;
            std::chrono::milliseconds first_byte;
            std::uint32_t reset_every;
            std::string peer;
        };
        const std::string retrying = std::string(Bench::kParallel) + " --retry 5 --retry-all-errors";
        for (const LinkRow& shape : {LinkRow{"40ms", std::chrono::milliseconds(40), 0, Bench::kParallel},
                                     LinkRow{"200ms", std::chrono::milliseconds(200), 0, Bench::kParallel},
                                     LinkRow{"reset3", std::chrono::milliseconds(40), 3, retrying}}) {
            const wrenfold::testing::http::ShapedLink link({.first_byte = shape.first_byte,
                                                            .total_bytes_per_second = 50'000'000 / 8,
                                                            .reset_every_nth_connection = shape.reset_every});
            const wrenfold::testing::http::ShapedRelay relay(link, "127.0.0.1", nginx.port());
            for (const std::size_t mods : link_sizes) {
                const Pack pack = bench.make_pack(www, relay.origin(), mods, 210'000);
                bench.row(shape.name, pack, mods, false, shape.peer);
            }
        }
    }
    fmt::print("(goals: nginx off/peer <= 1.15, on/peer <= 1.3; node off/peer <= 1.2; 40ms and 200ms off/peer "
               "<= 1.1, reset3 off/peer <= 1.3)\n");
    if (traced_pack) bench.syscalls(traced_pack->first, traced_pack->second);
    return 0;
}
