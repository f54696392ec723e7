// install_modpack of a Modrinth pack of N small mods (8 to 64 KB) through the
// headless runner, the mods served by nginx on loopback, with resource
// linking off and on, next to the peer a user would run: `curl --parallel
// --parallel-max 8` of the same files from the same server plus `sha1sum -c`
// of them. The install makes its files durable before it answers; the peer
// does not, so a last column gives the peer with `sync -f` of its folder. The
// time is from sending the command to its answer, the runner started and
// answering; each arm runs in a copy of a launcher folder past its first
// start, the arms in turn round by round; medians.
//
//   wrenfold_modpack_install_bench [--mods N ...] [--rounds R] [--quick]
//   (WRENFOLD_HEADLESS=<path> measures another wrenfold-headless)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "peers.hpp"
#include "piped_child.hpp"
#include "platform/digest/digest.hpp"
#include "support/headless.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using wrenfold::bench::Clock;
using wrenfold::bench::median;
using wrenfold::bench::seconds_since;

namespace {

// One headless runner; its standard output is read line by line.
class Runner {
  public:
    Runner(const fs::path& home, const fs::path& services) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        const char* program = std::getenv("WRENFOLD_HEADLESS");
        const auto child = wrenfold::bench::spawn_piped(
            {program ? program : WRENFOLD_HEADLESS_BIN, "--services", services.string(), "--wait-started"}, home);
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
                std::exit(1);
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
    std::vector<std::pair<std::string, std::string>> fetches;  // url, file name
    std::string sums;                                          // sha1sum -c input
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    std::size_t rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mods" && i + 1 < argc)
            sizes.push_back(std::stoul(argv[++i]));
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::stoul(argv[++i]);
        else if (a == "--quick") {
            sizes = {100};
            rounds = 1;
        }
    }
    if (sizes.empty()) sizes = {1000, 4000};
    if (rounds == 0) return 2;
    std::signal(SIGPIPE, SIG_IGN);

    wrenfold::testing::TempDir tmp("modpack-install-bench");
    const fs::path www = tmp / "www";
    auto nginx = wrenfold::bench::start_nginx(www, tmp.path());
    if (!nginx) return 0;
    wrenfold::testing::modrinth::ModrinthFake api;
    wrenfold::testing::modrinth::CdnServer cdn;

    fmt::print("install_modpack through wrenfold-headless from loopback nginx; median of {} rounds, arms in turn "
               "(shared machine)\n",
               rounds);
    fmt::print("{:>6} {:>12} {:>12} {:>12} {:>9} {:>9} {:>12} {:>9} {:>9}\n", "mods", "store off", "store on",
               "curl+sha1sum", "off/peer", "on/peer", "peer+sync", "off/synced", "on/synced");
    // A launcher folder past its first start (built-in icons written and
    // the like), copied for every arm: the install is measured alone.
    const fs::path template_home = tmp / "template-home";
    {
        const fs::path services = wrenfold::testing::services_file(template_home, {});
        Runner runner(template_home, services);
        runner.send(R"({"id":0,"cmd":"get_all_installations","args":{}})");
        (void)runner.answer(0);
    }
    std::mt19937_64 random(11);
    for (const std::size_t mods : sizes) {
        const std::string project = fmt::format("pack{}", mods);
        nlohmann::json files = nlohmann::json::array();
        Pack pack;
        for (std::size_t i = 0; i < mods; ++i) {
            std::string bytes(8'192 + random() % 57'344, '\0');
            for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
                const auto v = random();
                std::memcpy(bytes.data() + k, &v, 8);
            }
            const std::string name = fmt::format("m{:05}-{}.jar", i, mods);
            const std::string path = fmt::format("/data/P{:05}/versions/V{}/{}", i, mods, name);
            fs::create_directories((www / path.substr(1)).parent_path());
            std::ofstream(www / path.substr(1), std::ios::binary) << bytes;
            const std::string url = nginx.url("http", path);
            files.push_back(wrenfold::testing::modpacks::mrpack_file("mods/" + name, url, bytes));
            pack.fetches.emplace_back(url, name);
            pack.sums += fmt::format("{}  {}\n", wrenfold::digest::hash_hex(wrenfold::digest::Algorithm::Sha1, bytes), name);
        }
        const std::string archive = wrenfold::testing::modpacks::zip_bytes(
            tmp.path(), project + ".mrpack",
            {{"modrinth.index.json", wrenfold::testing::modpacks::index_json(files)}, {"overrides/options.txt", "x"}});
        const auto served = cdn.file(project + ".mrpack", archive);
        api.versions(project, {{.id = "v" + project, .project_id = project, .version_number = "1.0", .files = {served}}});

        std::vector<double> off, on, peer, synced;
        for (std::size_t r = 0; r < rounds; ++r) {
            const auto install = [&](bool linking) {
                const fs::path home = tmp / fmt::format("home-{}-{}-{}", mods, r, linking ? "on" : "off");
                const fs::path launcher = home / "data" / ".wrenfold";
                fs::copy(template_home, home, fs::copy_options::recursive);
                std::ofstream(launcher / "common.json")
                    << fmt::format(R"({{"link_resources":{},"parallel_downloads":8}})", linking ? "true" : "false");
                const fs::path services = wrenfold::testing::services_file(
                    home, {{"modrinth_api", api.server().origin()}, {"modrinth_cdn", cdn.server().origin()}});
                double took = 0;
                {
                    Runner runner(home, services);
                    // Started and answering before the clock starts.
                    runner.send(R"({"id":0,"cmd":"get_all_installations","args":{}})");
                    (void)runner.answer(0);
                    ::sync();
                    const auto start = Clock::now();
                    runner.send(fmt::format(
                        R"({{"id":1,"cmd":"install_modpack","args":{{"source":"modrinth","modpackId":"{}","modpackName":"Bench"}}}})",
                        project));
                    const std::string line = runner.answer(1);
                    took = seconds_since(start);
                    if (line.find(R"("ok":)") == std::string::npos) {
                        std::fprintf(stderr, "install failed: %s", line.c_str());
                        std::exit(1);
                    }
                }
                fs::remove_all(home);
                return took;
            };
            const auto curl = [&](bool sync) {
                const fs::path dir = tmp / "peer";
                fs::create_directories(dir);
                std::ofstream(dir / "sums.txt") << pack.sums;
                std::vector<std::pair<std::string, std::string>> fetches;
                for (const auto& [url, name] : pack.fetches) fetches.emplace_back(url, (dir / name).string());
                ::sync();
                const auto start = Clock::now();
                const auto fetched = wrenfold::bench::curl_seconds(dir, fetches, "--parallel --parallel-max 8");
                const double checked =
                    wrenfold::bench::run_shell(fmt::format("cd '{}' && sha1sum --quiet -c sums.txt", dir.string()));
                if (sync) (void)wrenfold::bench::run_shell(fmt::format("sync -f '{}'", dir.string()));
                const double took = seconds_since(start);
                if (!fetched) std::exit(1);
                (void)checked;
                fs::remove_all(dir);
                return took;
            };
            const std::vector<std::function<void()>> arms = {[&] { off.push_back(install(false)); },
                                                              [&] { on.push_back(install(true)); },
                                                              [&] { peer.push_back(curl(false)); },
                                                              [&] { synced.push_back(curl(true)); }};
            for (std::size_t k = 0; k < arms.size(); ++k) arms[(r + k) % arms.size()]();
        }
        const double p = median(peer), ps = median(synced);
        fmt::print("{:>6} {:>10.3f} s {:>10.3f} s {:>10.3f} s {:>8.2f}x {:>8.2f}x {:>10.3f} s {:>8.2f}x {:>8.2f}x   (goal <= 1.20)\n",
                   mods, median(off), median(on), p, median(off) / p, median(on) / p, ps, median(off) / ps,
                   median(on) / ps);
        std::fflush(stdout);
    }
    return 0;
}
