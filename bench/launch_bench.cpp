// The re-check of an installed version and a whole launch of it, against
// their floor: a stat of every file of the version plus reading and parsing
// its version document and asset index with nlohmann. The version is of real
// shape (4,000 asset objects, 45 libraries) and is installed once from a
// loopback server; the game is the fake game on the machine's Java, which
// ends at once. The re-check is the vanilla download of the installed
// version (nothing is fetched); the launch runs from `start_minecraft` to the
// game's process start (its "Running" state). The click arm goes the whole
// road the window's click goes: the "start_minecraft" command through the
// command dispatcher, the installation and account look-ups, the documents
// read again, the reporter and the hand-offs between threads, up to the
// launch's "Processing" state (every file checked). The launch is also shown
// less the Java probe (`java -version`, which the launch runs once), timed as
// an arm of its own. The arms alternate round by round and the medians are
// printed, with the processor time of the process (every thread, user and
// system) beside the floor, the re-check and the click: a figure that a
// loaded machine changes less than the time does.
//
// One of the version's libraries comes by its Maven name with no size, as a
// loader's libraries do;
// every syncfs(2) the process makes is counted (a definition here takes the
// library's calls), and the warm rounds are to make none: nothing was written.
//
// With --clicks-only every round is a click alone; with WRENFOLD_PERF_CTL
// naming the control FIFO of `perf record -D -1 --control fifo:...`, the
// profile is enabled for each click only, up to its "Processing".
//
//   wrenfold_launch_bench [--objects N] [--rounds R] [--no-launch] [--clicks-only] [--quick]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "game/commands.hpp"
#include "game/downloader/client_downloader.hpp"
#include "game/util/paths.hpp"
#include "installation/commands.hpp"
#include "installation/registry.hpp"
#include "ipc/invoke.hpp"
#include "platform/json/writer.hpp"
#include "platform/digest/digest.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "profile/profiles_manager.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"
#include "util/window/window.hpp"

extern char** environ;

namespace {
std::atomic<int> syncfs_calls{0};
}  // namespace

extern "C" int syncfs(int fd) noexcept {
    syncfs_calls.fetch_add(1);
    return static_cast<int>(::syscall(SYS_syncfs, fd));
}

namespace fs = std::filesystem;
namespace vlr = wrenfold::api::version_list_repository;
using Clock = std::chrono::steady_clock;
using wrenfold::game::downloader::client_downloader::ClientDownloader;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

namespace {

std::string sha1(const std::string& s) { return wrenfold::digest::hash_hex(wrenfold::digest::Algorithm::Sha1, s); }

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The processor time of the whole process so far, user and system, in ms.
double cpu_ms() {
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// A window that notes when the launch announces the game's process.
class LaunchWatch final : public wrenfold::util::window::Window {
  public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        if (event == "game_manager:state" && payload.find("\"Processing\"") != std::string::npos) {
            ++processing_;
            processing_at_ = Clock::now();
            processing_cpu_ = cpu_ms();
        } else if (event == "game_manager:state" && payload.find("\"Running\"") != std::string::npos) {
            ++running_;
            running_at_ = Clock::now();
        } else if (event == "profile:played_time") {
            ++ended_;
        }
        changed_.notify_all();
    }
    // The time of the next "Running" after `seen` of them; none after a minute.
    std::optional<Clock::time_point> wait_running(int seen) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return running_ > seen; })) return std::nullopt;
        return running_at_;
    }
    // The time of the next "Processing" after `seen` of them; none after a minute.
    std::optional<Clock::time_point> wait_processing(int seen) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return processing_ > seen; }))
            return std::nullopt;
        return processing_at_;
    }
    int processing() {
        std::lock_guard lock(mutex_);
        return processing_;
    }
    // The processor time at the last "Processing".
    double processing_cpu() {
        std::lock_guard lock(mutex_);
        return processing_cpu_;
    }
    bool wait_ended(int seen) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_ > seen; });
    }
    int running() {
        std::lock_guard lock(mutex_);
        return running_;
    }
    int ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    int ended_ = 0;
    int processing_ = 0;
    Clock::time_point running_at_;
    Clock::time_point processing_at_;
    double processing_cpu_ = 0;
};

struct Fixture {
    std::vector<std::string> files;  // relative to the launch folder
    std::string version_path = "versions/bench/bench.json";
    std::string index_path = "assets/indexes/bench.json";
};

// Serves a version of real shape whose client is the fake game.
Fixture serve(ScriptedServer& server, std::size_t objects, std::size_t libraries, const std::string& client) {
    Fixture f;
    std::mt19937_64 rng(7);
    std::string members;
    for (std::size_t i = 0; i < objects; ++i) {
        std::string body(200 + rng() % 3000, '\0');
        for (auto& c : body) c = static_cast<char>(rng());
        const std::string h = sha1(body);
        server.route("/" + h.substr(0, 2) + "/" + h, Reply::text(body));
        members += fmt::format("{}\"minecraft/generated/sounds/{}.ogg\":{{\"hash\":\"{}\",\"size\":{}}}",
                               i ? "," : "", i, h, body.size());
        f.files.push_back("assets/objects/" + h.substr(0, 2) + "/" + h);
    }
    const std::string index = "{\"objects\":{" + members + "}}";
    server.route("/indexes/bench.json", Reply::text(index));
    f.files.push_back(f.index_path);

    const wrenfold::testing::TempDir scratch("launch-bench-zip");
    std::string libs;
    for (std::size_t i = 0; i < libraries; ++i) {
        wrenfold::testing::zip::write_zip(scratch / "lib.jar", {{fmt::format("org/bench/L{}.txt", i), "library"}});
        const std::string body = read(scratch / "lib.jar");
        const std::string path = fmt::format("org/bench/lib{0}/1.{0}/lib{0}-1.{0}.jar", i);
        server.route("/maven/" + path, Reply::text(body));
        if (i + 1 == libraries) {
            // The last one by its Maven name and repository alone, with no size, as a loader's come.
            libs += fmt::format(R"({}{{"name":"org.bench:lib{}:1.{}","url":"{}","sha1":"{}"}})", i ? "," : "", i, i,
                                server.url("/maven/"), sha1(body));
        } else {
            libs += fmt::format(
                "{}{{\"name\":\"org.bench:lib{}:1.{}\",\"downloads\":{{\"artifact\":{{\"path\":\"{}\","
                "\"sha1\":\"{}\",\"size\":{},\"url\":\"{}\"}}}}}}",
                i ? "," : "", i, i, path, sha1(body), body.size(), server.url("/maven/" + path));
        }
        f.files.push_back("libraries/" + path);
    }
    server.route("/client.jar", Reply::text(client));
    f.files.push_back("versions/bench/bench.jar");
    server.route("/v1/packages/bench.json",
                 Reply::json(fmt::format(
                     R"({{"id":"bench","type":"release","mainClass":"ScriptedGame",
                         "downloads":{{"client":{{"sha1":"{}","size":{},"url":"{}"}}}},
                         "assetIndex":{{"id":"bench","sha1":"{}","size":{},"totalSize":0,"url":"{}"}},
                         "libraries":[{}],
                         "arguments":{{"jvm":["-cp","${{classpath}}"],
                                      "game":["--username","${{auth_player_name}}","exit:0"]}}}})",
                     sha1(client), client.size(), server.url("/client.jar"), sha1(index), index.size(),
                     server.url("/indexes/bench.json"), libs)));
    return f;
}

// The floor: a stat of every file and both documents read and parsed.
void floor_once(const Fixture& f, const fs::path& dir) {
    struct stat st {};
    for (const auto& file : f.files)
        if (::stat((dir / file).c_str(), &st) != 0) std::abort();
    if (nlohmann::json::parse(read(dir / f.version_path)).size() == 0) std::abort();
    if (nlohmann::json::parse(read(dir / f.index_path))["objects"].empty()) std::abort();
}

// The Java probe as the launch runs it: `java -version`, its standard error
// read to the end; the time it took, none when it could not run.
std::optional<double> probe_once(const fs::path& java) {
    const auto start = Clock::now();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::string arg0 = java.string(), arg1 = "-version";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, arg0.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buf[4096];
    while (rc == 0 && ::read(fds[0], buf, sizeof buf) > 0) {
    }
    ::close(fds[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t objects = 4000, libraries = 45, rounds = 7;
    bool launches = true;  // without: the floor and the re-check only (for profiles)
    bool clicks_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--objects" && i + 1 < argc) {
            objects = std::stoul(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max<std::size_t>(1, std::stoul(argv[++i]));
        } else if (a == "--no-launch") {
            launches = false;
        } else if (a == "--clicks-only") {
            clicks_only = true;
        } else if (a == "--quick") {
            objects = 300;
            libraries = 8;
            rounds = 1;
        } else {
            fmt::print(stderr,
                       "usage: wrenfold_launch_bench [--objects N] [--rounds R] [--no-launch] [--clicks-only] "
                       "[--quick]\n");
            return 2;
        }
    }
    const fs::path jar = WRENFOLD_FAKE_GAME_JAR;
    const auto java = wrenfold::game::util::locate_path("java");
    if (!fs::exists(jar) || java.empty()) {
        fmt::print("skipped: needs the fake game jar ({}) and java on PATH\n", jar.string());
        return 0;
    }

    wrenfold::testing::TempDir home("launch-bench");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    wrenfold::testing::http::DirectEnv direct;
    {
        auto s = wrenfold::config::common_config::COMMON_CONFIG->lock();
        s->minecraft_settings.default_installations_path = home / "installations";
        s->minecraft_settings.default_game_path = home / "minecraft";
        s->minecraft_settings.icons_path = home / "icons";
        s->minecraft_settings.java_settings.java_path = java.string();
        s->minecraft_settings.java_settings.xms = 64;
    }
    wrenfold::installation::INSTALLATIONS_CONFIG.set();
    wrenfold::installation::INSTALLATIONS_CONFIG.get()->replace({});
    auto watch = std::make_shared<LaunchWatch>();
    wrenfold::util::window::set_main_window(watch);
    {
        auto doc = wrenfold::profile::PROFILES_CONFIG->lock();
        const auto p = wrenfold::profile::FreeProfile::named("Player");
        doc->accounts = {p};
        doc->current_profile = p.unique_id;
    }

    ScriptedServer server;
    for (const char* origin : {"mojang_meta", "mojang_resources", "mojang_libraries"})
        wrenfold::config::origins::replace(origin, server.origin());
    const Fixture f = serve(server, objects, libraries, read(jar));
    vlr::VersionsRepository repository;
    vlr::Version version;
    version.id = "bench";
    version.type = vlr::Type::Release;
    version.url = server.url("/v1/packages/bench.json");
    repository.minecraft_versions.versions.push_back(std::move(version));
    vlr::set_version_repository(std::move(repository));

    const std::string id =
        wrenfold::installation::add_installation(wrenfold::installation::Installation::make("Bench", "bench")).id;
    const fs::path dir = wrenfold::installation::get_installation(id)->launch_directory_path();

    // One launch installs the version; every later one finds it in place.
    const auto launch = [&]() -> std::optional<double> {
        const int running = watch->running(), ended = watch->ended();
        const auto start = Clock::now();
        try {
            wrenfold::runtime::spawn(wrenfold::game::start_minecraft(id)).wait();
        } catch (const std::exception& e) {
            fmt::print(stderr, "launch: {}\n", e.what());
            return std::nullopt;
        }
        const auto at = watch->wait_running(running);
        if (!at) return std::nullopt;
        const double took = std::chrono::duration<double, std::milli>(*at - start).count();
        if (!watch->wait_ended(ended)) return std::nullopt;
        return took;
    };
    // The click: the command as the window sends it, to "Processing"; the
    // game is let run to its end before the next round.
    const std::string click_args = "{\"installation\":" + wrenfold::json::Writer::quote(id) + "}";
    std::FILE* perf_ctl = nullptr;
    if (const char* ctl = std::getenv("WRENFOLD_PERF_CTL")) perf_ctl = std::fopen(ctl, "w");
    const auto profile = [&](const char* command) {
        if (!perf_ctl) return;
        std::fputs(command, perf_ctl);
        std::fflush(perf_ctl);
    };
    std::vector<double> click_cpu;
    const auto click = [&]() -> std::optional<double> {
        const int processing = watch->processing(), ended = watch->ended();
        profile("enable\n");
        const double cpu = cpu_ms();
        const auto start = Clock::now();
        wrenfold::ipc::invoke_async("start_minecraft", click_args, [](wrenfold::ipc::Answer a) {
            if (!a.ok()) fmt::print(stderr, "start_minecraft: {}\n", a.json);
        });
        const auto at = watch->wait_processing(processing);
        profile("disable\n");
        if (!at) return std::nullopt;
        const double took = std::chrono::duration<double, std::milli>(*at - start).count();
        click_cpu.push_back(watch->processing_cpu() - cpu);
        if (!watch->wait_ended(ended)) return std::nullopt;
        return took;
    };
    if (!launch()) {
        fmt::print(stderr, "the first launch failed\n");
        return 1;
    }
    const auto requests = server.requests().size();
    const int cold_syncs = syncfs_calls.load();

    std::vector<double> floor_ms, recheck_ms, launch_ms, click_ms, probe_ms, floor_cpu, recheck_cpu;
    floor_once(f, dir);  // the page cache, once
    if (clicks_only) {
        for (std::size_t r = 0; r < rounds; ++r) {
            const auto c = click();
            if (!c) return 1;
            click_ms.push_back(*c);
        }
        fmt::print("click, the start_minecraft command to \"Processing\": {:9.2f} ms (median of {})\n", median(click_ms),
                   rounds);
        wrenfold::util::window::set_main_window(nullptr);
        wrenfold::runtime::stop();
        return 0;
    }
    for (std::size_t r = 0; r < rounds; ++r) {
        double cpu = cpu_ms();
        auto start = Clock::now();
        floor_once(f, dir);
        floor_ms.push_back(ms_since(start));
        floor_cpu.push_back(cpu_ms() - cpu);

        cpu = cpu_ms();
        start = Clock::now();
        try {
            (void)wrenfold::runtime::spawn(ClientDownloader::download_vanilla_version("bench", dir)).wait();
        } catch (const std::exception& e) {
            fmt::print(stderr, "re-check: {}\n", e.what());
            return 1;
        }
        recheck_ms.push_back(ms_since(start));
        recheck_cpu.push_back(cpu_ms() - cpu);

        if (!launches) continue;
        const auto c = click();
        if (!c) {
            fmt::print(stderr, "a click failed\n");
            return 1;
        }
        click_ms.push_back(*c);

        const auto l = launch();
        if (!l) {
            fmt::print(stderr, "a launch failed\n");
            return 1;
        }
        launch_ms.push_back(*l);

        const auto p = probe_once(java);
        if (!p) {
            fmt::print(stderr, "the Java probe failed\n");
            return 1;
        }
        probe_ms.push_back(*p);
    }
    if (server.requests().size() != requests) fmt::print(stderr, "warning: the installed version was fetched again\n");
    const int warm_syncs = syncfs_calls.load() - cold_syncs;

    const double fl = median(floor_ms), re = median(recheck_ms);
    fmt::print("{} files; median of {} alternating rounds (shared machine: figures are indicative)\n", f.files.size(),
               rounds);
    const double fl_cpu = median(floor_cpu), re_cpu = median(recheck_cpu);
    fmt::print("stat of every file + nlohmann parse of both documents: {:9.2f} ms  (CPU {:.2f} ms)\n", fl, fl_cpu);
    fmt::print("re-check of the installed version:                    {:9.2f} ms  ({:.2f}x the floor; CPU {:.2f} ms, "
               "{:.2f}x)\n",
               re, re / fl, re_cpu, re_cpu / fl_cpu);
    if (launches) {
        const double la = median(launch_ms);
        fmt::print("launch, start_minecraft to the game's process start:  {:9.2f} ms  ({:.2f}x the floor)\n", la,
                   la / fl);
        const double pr = median(probe_ms);
        fmt::print("the Java probe alone (java -version):                 {:9.2f} ms\n", pr);
        fmt::print("launch less the probe:                                {:9.2f} ms  ({:.2f}x the floor; goal <= 1.3x)\n",
                   la - pr, (la - pr) / fl);
        const double cl = median(click_ms), cl_cpu = median(click_cpu);
        fmt::print("click, the start_minecraft command to \"Processing\":  {:9.2f} ms  ({:.2f}x the floor; goal <= 1.2x; "
                   "CPU {:.2f} ms, {:.2f}x)\n",
                   cl, cl / fl, cl_cpu, cl_cpu / fl_cpu);
    }
    fmt::print("syncfs calls: {} in the cold install, {} in the {} warm rounds (goal 0)\n", cold_syncs, warm_syncs,
               rounds);

    wrenfold::util::window::set_main_window(nullptr);
    wrenfold::runtime::stop();
    return 0;
}
