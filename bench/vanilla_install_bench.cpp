// A vanilla install of a generated version of real shape (about 45 libraries
// and 4,000 asset objects of realistic sizes) from loopback mirrors: nginx
// over HTTP/1.1 and HTTP/2 (one multiplexed connection), and the test server.
// The cold installs from both nginx mirrors run in one rotation with their
// peers, the arms taking turns and each round starting one arm later: bare
// `curl --parallel` fetching the same URL list with the same parallelism, a
// same-work peer (that curl, then the SHA-1 of every file on as many threads,
// then one syncfs of the file system, the durability the launcher gives), and
// the npm launcher library @xmcl/installer doing the same install over
// HTTP/1.1 (bench/node, when installed); the test server's install and its
// peers likewise. Each arm starts from a synced file system. Prints the
// medians and the ratios, HTTP/2 against HTTP/1.1 too, then a second run
// (everything present) next to stat() of every file. With --link, the test
// server's install and its peers run again through a player's link
// (tests/support/http/shaped_link.hpp: 40 ms to each first byte, 50 Mbit/s
// in all): the link, not the launcher, should be the limit. Last, the peak
// memory (VmHWM) of a cold install in a process of its own, from the test
// server, of 4,000 and of 12,000 small asset objects, and the memory each further
// item costs (--no-memory leaves it out, --memory-only runs it alone).
//
// --threads N fixes the transfer threads (otherwise the count for the
// processors the run may use, as for a player; scripts/bench.sh --cores).
//
//   wrenfold_vanilla_install_bench [--parallel N] [--threads N] [--objects N] [--rounds N] [--warm-runs N] [--link]
//                                  [--no-memory] [--memory-only] [--quick]

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "game/downloader/client_downloader.hpp"
#include "machine.hpp"
#include "peers.hpp"
#include "piped_child.hpp"
#include "platform/digest/digest.hpp"
#include "platform/net/threads.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "support/http/scripted_server.hpp"
#include "support/http/shaped_link.hpp"
#include "support/http/socket.hpp"
#include "util/http/client.hpp"

namespace fs = std::filesystem;
namespace vlr = wrenfold::api::version_list_repository;
using Clock = std::chrono::steady_clock;
using wrenfold::bench::found;
using wrenfold::bench::free_port;
using wrenfold::game::downloader::client_downloader::ClientDownloader;

namespace {

struct Options {
    unsigned parallel = 8;
    std::size_t objects = 4000;
    std::size_t libraries = 45;
    unsigned warm_runs = 5;  // the fastest of these is shown
    unsigned rounds = 3;     // of the cold arms; the median is shown
    bool link = false;       // also through the shaped link
    bool memory = true;      // the memory rows
    bool memory_only = false;
    std::size_t memory_objects = 4000;  // and three times as many
};

// One file of the mirror: its path under the origin and its bytes on disk.
struct MirrorFile {
    std::string url_path;
    std::string game_path;  // where the install puts it, relative to the game directory
    std::uint64_t size;
    std::string sha1;
};

struct Fixture {
    fs::path www;
    std::vector<MirrorFile> files;
    std::uint64_t bytes = 0;
};

std::string sha1(const std::string& s) { return wrenfold::digest::hash_hex(wrenfold::digest::Algorithm::Sha1, s); }

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sizes as a real asset set has them: mostly small textures and texts, a
// quarter sound effects, a few long music tracks.
std::size_t asset_size(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    const double kind = u(rng);
    if (kind < 0.72) return 500 + static_cast<std::size_t>(u(rng) * 15000);
    if (kind < 0.97) return 16000 + static_cast<std::size_t>(u(rng) * 180000);
    return 300000 + static_cast<std::size_t>(u(rng) * 2500000);
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const auto v = rng();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return s;
}

// The origin placeholder in the documents; each mirror gets its own copy.
constexpr std::string_view kOrigin = "@ORIGIN@";

Fixture generate(const Options& o, const fs::path& dir) {
    Fixture f;
    f.www = dir / "www";
    std::mt19937_64 rng(17);
    const auto add = [&](const std::string& url_path, const std::string& game_path, const std::string& bytes) {
        put(f.www / url_path.substr(1), bytes);
        f.files.push_back({url_path, game_path, bytes.size(), sha1(bytes)});
        f.bytes += bytes.size();
    };

    std::string objects;
    std::map<std::string, bool> seen;
    for (std::size_t i = 0; i < o.objects; ++i) {
        const std::string body = random_bytes(rng, asset_size(rng));
        const std::string h = sha1(body);
        const std::string hh = h.substr(0, 2);
        add("/" + hh + "/" + h, "assets/objects/" + hh + "/" + h, body);
        objects += fmt::format("{}\"minecraft/generated/{}.bin\":{{\"hash\":\"{}\",\"size\":{}}}", i ? "," : "", i, h,
                               body.size());
    }
    const std::string index = "{\"objects\":{" + objects + "}}";
    add("/indexes/bench.json", "assets/indexes/bench.json", index);

    std::string libraries;
    for (std::size_t i = 0; i < o.libraries; ++i) {
        std::uniform_int_distribution<std::size_t> size(20000, 2500000);
        const std::string body = random_bytes(rng, size(rng));
        const std::string path = fmt::format("org/bench/lib{0}/1.{0}/lib{0}-1.{0}.jar", i);
        add("/maven/" + path, "libraries/" + path, body);
        libraries += fmt::format(
            "{}{{\"name\":\"org.bench:lib{}:1.{}\",\"downloads\":{{\"artifact\":{{\"path\":\"{}\",\"sha1\":\"{}\","
            "\"size\":{},\"url\":\"{}/maven/{}\"}}}}}}",
            i ? "," : "", i, i, path, sha1(body), body.size(), kOrigin, path);
    }
    const std::string client = random_bytes(rng, 23 * 1000 * 1000);
    add("/client.jar", "versions/bench/bench.jar", client);

    const std::string version = fmt::format(
        "{{\"id\":\"bench\",\"type\":\"release\",\"mainClass\":\"net.minecraft.client.main.Main\","
        "\"downloads\":{{\"client\":{{\"sha1\":\"{}\",\"size\":{},\"url\":\"{}/client.jar\"}}}},"
        "\"assetIndex\":{{\"id\":\"bench\",\"sha1\":\"{}\",\"size\":{},\"totalSize\":{},\"url\":\"{}/indexes/bench.json\"}},"
        "\"libraries\":[{}]}}",
        sha1(client), client.size(), kOrigin, sha1(index), index.size(), f.bytes, kOrigin, libraries);
    put(dir / "version.template.json", version);
    return f;
}

// The version JSON of one mirror, served at /v1/packages/bench-<tag>.json.
std::string version_for(const fs::path& dir, const std::string& origin) {
    std::ifstream in(dir / "version.template.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at; (at = text.find(kOrigin)) != std::string::npos;) text.replace(at, kOrigin.size(), origin);
    return text;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Under `perf record --control fifo:CTL,ACK -D -1`, WRENFOLD_PERF_CONTROL=CTL,ACK
// has the profile take the launcher's installs alone, not the fixture, the
// peers or the clean-up between arms.
class PerfControl {
  public:
    PerfControl() {
        const char* fifos = std::getenv("WRENFOLD_PERF_CONTROL");
        if (!fifos) return;
        const std::string both(fifos);
        const auto comma = both.find(',');
        if (comma == std::string::npos) return;
        ctl_ = ::open(both.substr(0, comma).c_str(), O_WRONLY | O_CLOEXEC);
        ack_ = ::open(both.substr(comma + 1).c_str(), O_RDONLY | O_CLOEXEC);
    }
    // "enable" or "disable", once perf has taken it.
    void say(std::string_view word) const {
        if (ctl_ < 0 || ack_ < 0) return;
        const std::string line = std::string(word) + "\n";
        if (::write(ctl_, line.data(), line.size()) < 0) return;
        char ack[8];
        (void)!::read(ack_, ack, sizeof ack);
    }

  private:
    int ctl_ = -1, ack_ = -1;
};

const PerfControl& perf_control() {
    static const PerfControl control;
    return control;
}

std::optional<double> install(const std::string& origin, const fs::path& game, const std::string& url) {
    for (const char* name : {"mojang_meta", "mojang_resources", "mojang_libraries"})
        wrenfold::config::origins::replace(name, origin);
    vlr::VersionsRepository repository;
    repository.minecraft_versions.versions.push_back(vlr::Version{.id = "bench", .type = vlr::Type::Release, .url = url});
    vlr::set_version_repository(std::move(repository));
    perf_control().say("enable");
    const auto start = Clock::now();
    try {
        wrenfold::runtime::spawn(ClientDownloader::download_vanilla_version("bench", game)).wait();
    } catch (const std::exception& e) {
        perf_control().say("disable");
        fmt::print(stderr, "wrenfold: {}\n", e.what());
        return std::nullopt;
    }
    const double took = seconds_since(start);
    perf_control().say("disable");
    return took;
}

std::optional<double> curl_all(const Fixture& f, const std::string& origin, const fs::path& out, unsigned parallel,
                               const std::string& extra) {
    const fs::path list = out.string() + ".curl";
    {
        std::ofstream o(list);
        for (const auto& file : f.files)
            o << "url = \"" << origin << file.url_path << "\"\noutput = \"" << (out / file.game_path).string() << "\"\n";
    }
    const std::string command = fmt::format(
        "curl -s -f --no-progress-meter --create-dirs --parallel --parallel-max {} {} -K '{}'", parallel, extra,
        list.string());
    const auto start = Clock::now();
    const int rc = std::system(command.c_str());
    if (rc != 0) {
        fmt::print(stderr, "curl exited with {}\n", rc);
        return std::nullopt;
    }
    return seconds_since(start);
}

// Writes back everything dirty on the file system holding `dir`.
bool sync_file_system(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

// The same-work peer: curl, then the SHA-1 of every file on `parallel`
// threads, checked against the mirror, then one syncfs.
std::optional<double> curl_hash_sync(const Fixture& f, const std::string& origin, const fs::path& out,
                                     unsigned parallel, const std::string& extra) {
    const auto start = Clock::now();
    if (!curl_all(f, origin, out, parallel, extra)) return std::nullopt;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, parallel); ++t)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < f.files.size();) {
                const auto& file = f.files[i];
                const std::string h = wrenfold::digest::hash_file_hex(wrenfold::digest::Algorithm::Sha1,
                                                                      out / file.game_path);
                if (h != file.sha1) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    if (wrong != 0) {
        fmt::print(stderr, "peer: {} files differ\n", wrong.load());
        return std::nullopt;
    }
    if (!sync_file_system(out)) return std::nullopt;
    return seconds_since(start);
}

double stat_all(const Fixture& f, const fs::path& game) {
    const auto start = Clock::now();
    std::size_t present = 0;
    struct stat st {};
    for (const auto& file : f.files) present += ::stat((game / file.game_path).c_str(), &st) == 0;
    if (present != f.files.size()) fmt::print(stderr, "stat: {} of {} present\n", present, f.files.size());
    return seconds_since(start);
}

void row(std::string_view arm, std::optional<double> mine, std::optional<double> theirs, std::string_view peer) {
    const auto t = [](std::optional<double> s) { return s ? fmt::format("{:.3f}", *s) : std::string("failed"); };
    const std::string ratio = mine && theirs ? fmt::format("{:.2f}", *mine / *theirs) : "-";
    fmt::print("{:<24} {:>10} {:>10} {:>7}  ({})\n", arm, t(mine), t(theirs), ratio, peer);
}

// The median of the runs that worked; nothing when one failed.
std::optional<double> median(std::vector<std::optional<double>> runs) {
    std::vector<double> v;
    for (const auto& r : runs) {
        if (!r) return std::nullopt;
        v.push_back(*r);
    }
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The npm launcher library doing the same install into `out` (no syncs: it
// gives none), or nothing when it failed or left a file short. It takes the
// version document's digest from its address, as Mojang's addresses carry it.
std::optional<double> xmcl_install(const Fixture& f, const fs::path& peers, const std::string& origin,
                                   const std::string& version_path, const fs::path& out, unsigned parallel) {
    const std::string command =
        fmt::format("node --no-warnings '{}' '{}{}' '{}' '{}' {}", (peers / "xmcl_install.mjs").string(), origin,
                    version_path, origin, out.string(), parallel);
    const auto start = Clock::now();
    const int rc = std::system(command.c_str());
    const double took = seconds_since(start);
    if (rc != 0) {
        fmt::print(stderr, "@xmcl/installer exited with {}\n", rc);
        return std::nullopt;
    }
    std::size_t short_files = 0;
    for (const auto& file : f.files) {
        std::error_code ec;
        // It names the asset index by its digest.
        if (file.game_path.starts_with("assets/indexes/")) continue;
        if (fs::file_size(out / file.game_path, ec) != file.size) ++short_files;
    }
    if (short_files != 0) {
        fmt::print(stderr, "@xmcl/installer: {} files missing or short\n", short_files);
        return std::nullopt;
    }
    return took;
}

// One arm of a rotation: its timings, one per round.
struct Arm {
    std::string name;
    std::function<std::optional<double>()> run;
    std::vector<std::optional<double>> times;
};

// Runs the arms in turn over the rounds, each round starting one later, each
// arm after `clean`, so that a load on the machine falls on all of them alike.
void rotate(std::vector<Arm>& arms, unsigned rounds, const std::function<void()>& clean) {
    for (unsigned round = 0; round < std::max(1u, rounds); ++round)
        for (std::size_t k = 0; k < arms.size(); ++k) {
            clean();
            Arm& arm = arms[(round + k) % arms.size()];
            arm.times.push_back(arm.run());
        }
}

std::optional<double> median_of(const std::vector<Arm>& arms, std::string_view name) {
    for (const auto& a : arms)
        if (a.name == name) return median(a.times);
    return std::nullopt;
}

// The warm check of an installed version next to stat() of every file.
void warm_row(std::string_view name, const Fixture& f, const fs::path& game, const std::string& origin,
              const Options& o) {
    if (!fs::exists(game) && !install(origin, game, origin + "/v1/packages/bench.json")) return;
    std::optional<double> warm;
    double stat_time = 1e9;
    for (unsigned i = 0; i < std::max(1u, o.warm_runs); ++i) {
        const auto w = install(origin, game, origin + "/v1/packages/bench.json");
        if (!w) {
            warm.reset();
            break;
        }
        warm = warm ? std::min(*warm, *w) : *w;
        stat_time = std::min(stat_time, stat_all(f, game));
    }
    row(fmt::format("{} warm", name), warm, stat_time, "stat of every file");
}

// A mirror: its origin and the curl options that reach it.
struct Mirror {
    std::string name;
    std::string origin;
    std::string curl_extra;
};

// The cold install from each mirror and its peers in one rotation (bare curl,
// the same-work peer, and @xmcl/installer from the first mirror when bench/node
// has it), then the warm check of the first mirror's install.
void measure(const std::vector<Mirror>& mirrors, const Fixture& f, const fs::path& dir, const Options& o,
             std::optional<std::string> xmcl_version_path) {
    const bool with_xmcl = xmcl_version_path.has_value();
    const fs::path game = dir / "game";
    const fs::path copy = dir / "peer";
    const auto clean = [&] {
        fs::remove_all(game);
        fs::remove_all(copy);
        // No arm pays for the writeback of the one before.
        sync_file_system(dir);
    };
    std::vector<Arm> arms;
    for (const auto& m : mirrors) {
        arms.push_back(
            {m.name + " wrenfold", [&] { return install(m.origin, game, m.origin + "/v1/packages/bench.json"); }, {}});
        arms.push_back({m.name + " curl", [&] { return curl_all(f, m.origin, copy, o.parallel, m.curl_extra); }, {}});
        arms.push_back(
            {m.name + " same", [&] { return curl_hash_sync(f, m.origin, copy, o.parallel, m.curl_extra); }, {}});
    }
    const auto peers = wrenfold::bench::node_peers();
    if (with_xmcl && peers)
        arms.push_back(
            {"xmcl", [&] { return xmcl_install(f, *peers, mirrors[0].origin, *xmcl_version_path, copy, o.parallel); },
             {}});
    rotate(arms, o.rounds, clean);
    clean();
    for (const auto& m : mirrors) {
        const auto cold = median_of(arms, m.name + " wrenfold");
        row(m.name + " cold", cold, median_of(arms, m.name + " curl"), "bare curl --parallel");
        row(m.name + " cold", cold, median_of(arms, m.name + " same"), "curl, SHA-1 of every file, syncfs");
        if (&m == &mirrors[0] && with_xmcl) {
            if (peers)
                row(m.name + " cold", cold, median_of(arms, "xmcl"), "@xmcl/installer, same install");
            else
                fmt::print("@xmcl/installer arm skipped: bench/node not installed (scripts/bench.sh installs it)\n");
        }
    }
    for (std::size_t i = 1; i < mirrors.size(); ++i)
        row(mirrors[i].name + " cold", median_of(arms, mirrors[i].name + " wrenfold"),
            median_of(arms, mirrors[0].name + " wrenfold"), "the same install from " + mirrors[0].name);
    warm_row(mirrors[0].name, f, game, mirrors[0].origin, o);
    fs::remove_all(game);
}

// The memory child: a cold install of the version at `url` from `origin`
// into `game`; prints its resident memory before the install and its peak.
int memory_child(const std::string& origin, const std::string& url, const fs::path& game, unsigned parallel) {
    wrenfold::config::common_config::COMMON_CONFIG->lock()->parallel_downloads = static_cast<std::uint16_t>(parallel);
    // The runtime's threads and the HTTP client are up before the start is taken.
    wrenfold::runtime::spawn([]() -> boost::asio::awaitable<void> { co_return; }()).wait();
    (void)wrenfold::util::http::get_http_client();
    const auto before = static_cast<std::uint64_t>(wrenfold::bench::status_kib(::getpid(), "VmRSS"));
    if (!install(origin, game, url)) return 1;
    fmt::print("{} {}\n", before, static_cast<std::uint64_t>(wrenfold::bench::status_kib(::getpid(), "VmHWM")));
    std::fflush(stdout);
    wrenfold::runtime::stop();
    return 0;
}

// Serves a version of `objects` small asset objects and 45 libraries from the
// test server, runs the memory child's install of it and gives its peak
// memory above its start in KiB, with the number of items of the batch.
std::optional<std::pair<double, std::size_t>> memory_arm(std::size_t objects, const fs::path& dir, unsigned parallel) {
    std::mt19937_64 rng(23);
    wrenfold::testing::http::ScriptedServer server;
    using wrenfold::testing::http::Reply;
    std::size_t items = 0;
    std::string members;
    for (std::size_t i = 0; i < objects; ++i) {
        const std::string body = random_bytes(rng, 200 + rng() % 3000);
        const std::string h = sha1(body);
        server.route("/" + h.substr(0, 2) + "/" + h, Reply::text(body));
        members += fmt::format("{}\"minecraft/generated/{}.bin\":{{\"hash\":\"{}\",\"size\":{}}}", i ? "," : "",
                               i, h, body.size());
        ++items;
    }
    const std::string index = "{\"objects\":{" + members + "}}";
    members.clear();
    server.route("/indexes/bench.json", Reply::text(index));
    std::string libraries;
    for (std::size_t i = 0; i < 45; ++i) {
        const std::string body = random_bytes(rng, 20000 + rng() % 100000);
        const std::string path = fmt::format("org/bench/lib{0}/1.{0}/lib{0}-1.{0}.jar", i);
        server.route("/maven/" + path, Reply::text(body));
        libraries += fmt::format(
            "{}{{\"name\":\"org.bench:lib{}:1.{}\",\"downloads\":{{\"artifact\":{{\"path\":\"{}\",\"sha1\":\"{}\","
            "\"size\":{},\"url\":\"{}\"}}}}}}",
            i ? "," : "", i, i, path, sha1(body), body.size(), server.url("/maven/" + path));
        ++items;
    }
    const std::string client = random_bytes(rng, 1000000);
    server.route("/client.jar", Reply::text(client));
    items += 2;  // the client and the index
    server.route("/v1/packages/bench.json",
                 Reply::json(fmt::format(
                     "{{\"id\":\"bench\",\"type\":\"release\",\"mainClass\":\"net.minecraft.client.main.Main\","
                     "\"downloads\":{{\"client\":{{\"sha1\":\"{}\",\"size\":{},\"url\":\"{}\"}}}},"
                     "\"assetIndex\":{{\"id\":\"bench\",\"sha1\":\"{}\",\"size\":{},\"totalSize\":0,\"url\":\"{}\"}},"
                     "\"libraries\":[{}]}}",
                     sha1(client), client.size(), server.url("/client.jar"), sha1(index), index.size(),
                     server.url("/indexes/bench.json"), libraries)));

    const fs::path game = dir / fmt::format("memory-{}", objects), out = dir / "memory.txt";
    fs::remove_all(game);
    const bool ok = wrenfold::bench::run_into_file({"/proc/self/exe", "--memory-child", server.origin(),
                                                    server.url("/v1/packages/bench.json"), game.string(),
                                                    std::to_string(parallel)},
                                                   out);
    fs::remove_all(game);
    if (!ok) {
        fmt::print(stderr, "the memory child failed\n");
        return std::nullopt;
    }
    std::uint64_t before = 0, peak = 0;
    std::ifstream(out) >> before >> peak;
    return std::make_pair(static_cast<double>(peak - std::min(peak, before)), items);
}

// The peak memory of a cold install at two sizes and the slope between them.
void memory_rows(const fs::path& dir, unsigned parallel, std::size_t objects) {
    const auto small = memory_arm(objects, dir, parallel);
    const auto large = memory_arm(3 * objects, dir, parallel);
    if (!small || !large) return;
    fmt::print("cold install memory, peak above the child's start (VmHWM; small objects from the test server):\n");
    for (const auto& [kib, items] : {*small, *large})
        fmt::print("  {:>6} items: {:8.1f} MiB\n", items, kib / 1024.0);
    const double per_item = (large->first - small->first) / static_cast<double>(large->second - small->second);
    fmt::print("  memory per further item ({} -> {} items): {:.2f} KB  (goal <= 2 KB)\n", small->second,
               large->second, per_item * 1024.0 / 1000.0);
}

struct Nginx {
    pid_t pid = -1;
    ~Nginx() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string_view(argv[1]) == "--memory-child")
        return memory_child(argv[2], argv[3], argv[4], static_cast<unsigned>(std::stoul(argv[5])));
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            o.objects = 300;
            o.libraries = 8;
            o.rounds = 1;
            o.memory_objects = 300;
        } else if (a == "--parallel" && i + 1 < argc) {
            o.parallel = static_cast<unsigned>(std::stoul(argv[++i]));
        } else if (a == "--threads" && i + 1 < argc) {
            wrenfold::net::set_transfer_threads(std::stoul(argv[++i]));
        } else if (a == "--rounds" && i + 1 < argc) {
            o.rounds = static_cast<unsigned>(std::stoul(argv[++i]));
        } else if (a == "--warm-runs" && i + 1 < argc) {
            o.warm_runs = static_cast<unsigned>(std::stoul(argv[++i]));
        } else if (a == "--link") {
            o.link = true;
        } else if (a == "--no-memory") {
            o.memory = false;
        } else if (a == "--memory-only") {
            o.memory_only = true;
        } else if (a == "--objects" && i + 1 < argc) {
            o.objects = std::stoul(argv[++i]);
        }
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("wrenfold-vanilla-bench-{}", ::getpid());
    fs::create_directories(dir);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);

    if (o.memory_only) {
        memory_rows(dir, o.parallel, o.memory_objects);
        wrenfold::runtime::stop();
        fs::remove_all(dir);
        return 0;
    }
    const Fixture f = generate(o, dir);
    wrenfold::config::common_config::COMMON_CONFIG->lock()->parallel_downloads = static_cast<std::uint16_t>(o.parallel);
    fmt::print("{} files, {:.1f} MB, parallelism {}, cold: median of {} rounds (shared machine: figures are "
               "indicative)\n",
               f.files.size(), static_cast<double>(f.bytes) / 1e6, o.parallel, std::max(1u, o.rounds));
    wrenfold::bench::print_machine();
    fmt::print("{:<24} {:>10} {:>10} {:>7}\n", "arm", "wrenfold s", "peer s", "ratio");

    // nginx: HTTP/1.1 in the clear and HTTP/2 over TLS with a throwaway certificate.
    if (found("nginx") && found("openssl")) {
        const std::uint16_t h1 = free_port(), h2 = free_port();
        const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
        std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' "
                                ">/dev/null 2>&1",
                                key.string(), cert.string())
                        .c_str());
        const std::string h1_version = version_for(dir, "http://127.0.0.1:" + std::to_string(h1));
        put(f.www / "v1/packages/bench.json", h1_version);
        const std::string xmcl_version_path = "/v1/packages/" + sha1(h1_version) + "/bench.json";
        put(f.www / xmcl_version_path.substr(1), h1_version);
        put(f.www / "h2/v1/packages/bench.json", version_for(dir, "https://127.0.0.1:" + std::to_string(h2)));
        const fs::path conf = dir / "nginx.conf";
        std::ofstream(conf) << fmt::format(R"(worker_processes 2;
daemon off;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;
  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;
  server {{ listen 127.0.0.1:{1}; root {2}; }}
  server {{
    listen 127.0.0.1:{3} ssl http2;
    ssl_certificate {4}; ssl_certificate_key {5};
    root {2};
    location /v1/ {{ root {2}/h2; }}
  }}
}}
)",
                                           dir.string(), h1, f.www.string(), h2, cert.string(), key.string());
        Nginx nginx;
        nginx.pid = ::fork();
        if (nginx.pid == 0) {
            execlp("nginx", "nginx", "-c", conf.c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // One client for both: it trusts the throwaway certificate.
        wrenfold::util::http::HTTP_CLIENT.replace(wrenfold::net::ClientBuilder().ca_file(cert).build());
        measure({{"nginx HTTP/1.1", "http://127.0.0.1:" + std::to_string(h1), ""},
                 {"nginx HTTP/2", "https://127.0.0.1:" + std::to_string(h2),
                  fmt::format("--http2 --cacert '{}'", cert.string())}},
                f, dir, o, xmcl_version_path);
        wrenfold::util::http::HTTP_CLIENT.replace(wrenfold::util::http::build_http_client());
    } else {
        fmt::print("nginx arms skipped: needs nginx and openssl\n");
    }

    // The test server, serving the same files from memory; then the same
    // through the shaped link when asked.
    for (const bool shaped : {false, true}) {
        if (shaped && !o.link) break;
        std::optional<wrenfold::testing::http::ShapedLink> link;
        if (shaped)
            link.emplace(wrenfold::testing::http::LinkShape{.first_byte = std::chrono::milliseconds(40),
                                                            .total_bytes_per_second = 50'000'000 / 8});
        wrenfold::testing::http::ScriptedServer server;
        for (const auto& file : f.files) {
            std::ifstream in(f.www / file.url_path.substr(1), std::ios::binary);
            server.route(file.url_path, wrenfold::testing::http::Reply::text(
                                            std::string((std::istreambuf_iterator<char>(in)), {})));
        }
        const std::string version = version_for(dir, server.origin());
        server.route("/v1/packages/bench.json", wrenfold::testing::http::Reply::json(version));
        const std::string xmcl_version_path = "/v1/packages/" + sha1(version) + "/bench.json";
        server.route(xmcl_version_path, wrenfold::testing::http::Reply::json(version));
        measure({{shaped ? "link 40 ms 50 Mbit/s" : "test server", server.origin(), ""}}, f, dir, o,
                shaped ? std::nullopt : std::optional<std::string>(xmcl_version_path));
    }

    if (o.memory) memory_rows(dir, o.parallel, o.memory_objects);

    wrenfold::runtime::stop();
    fs::remove_all(dir);
    return 0;
}
