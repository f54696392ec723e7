// install_modpack of a generated Modrinth pack of 300,000 files through
// wrenfold-headless, from loopback fakes of the Modrinth API and CDN: the
// runner's peak resident memory (VmHWM, read before it exits) beside the
// 150 MiB asked, and the install's time. The pack is 1,000 mods and 299,000
// other files (configuration, scripts, assets), each listed with its own CDN
// address and SHA-1 as real indexes are, and the CDN fake serves every one
// (a few bytes each), so the install is a real one into a folder it makes.
// Beside it, the peer: curl --parallel 8 of the same files from the same
// fake, plain and with `sync -f` of its folder, as the install makes what it
// placed durable before it answers.
//
// First, the memory a pack file costs before the first download: a pack of
// 100,000 files listed as real indexes list them (path, SHA-1 and SHA-512,
// env, a CDN address, size), whose CDN fake holds every file request until
// the runner's memory is read. Read when the first request comes, the peak
// (VmHWM) less the idle runner's, by the file count, is the planning's cost.
//
//   wrenfold_pack_install_bench [--entries N] [--plan-entries N] [--quick]
//   (WRENFOLD_HEADLESS=<path> measures another wrenfold-headless)

#include <stdlib.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "machine.hpp"
#include "peers.hpp"
#include "piped_child.hpp"
#include "platform/digest/digest.hpp"
#include "support/headless.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace modpacks = wrenfold::testing::modpacks;
using wrenfold::bench::Clock;
using wrenfold::bench::seconds_since;

namespace {

constexpr double kAskedMib = 150;
constexpr double kPlanAskedMib = 160;  // for 100,000 files
constexpr double kPlanAskedPerFileKib = 1.5;
constexpr std::size_t kModEvery = 300;  // 1,000 mods in 300,000 files

std::string path_of(std::size_t i) {
    if (i % kModEvery == 0) return fmt::format("mods/m{:06}.jar", i);
    return fmt::format("config/big/d{:03}/c{:06}.json", i / 1000, i);
}

// The launcher's environment for a runner of its own under `home`.
void use_home(const fs::path& home, const fs::path& sys_tmp) {
    fs::create_directories(sys_tmp);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("TMPDIR", sys_tmp.c_str(), 1);  // the archive's temporary folder
}

// Every request of the fake waits here until released; the first one is
// the moment the runner's planning is over.
struct Stall {
    std::mutex m;
    std::condition_variable changed;
    bool asked = false;
    bool released = false;
};

// The memory per pack file before the first download (see the top).
bool plan_memory(const fs::path& scratch, std::size_t files) {
    const fs::path home = scratch / "plan-home";
    use_home(home, scratch / "plan-tmp");
    wrenfold::testing::modrinth::ModrinthFake modrinth;
    wrenfold::testing::modrinth::CdnServer cdn;
    modpacks::PackFixture packs{modrinth, cdn, scratch};
    const fs::path services = wrenfold::testing::services_file(
        home, {{"modrinth_api", modrinth.server().origin()}, {"modrinth_cdn", cdn.server().origin()}});
    auto stall = std::make_shared<Stall>();
    const auto held = [stall](const wrenfold::testing::http::CapturedRequest&) {
        std::unique_lock g(stall->m);
        stall->asked = true;
        stall->changed.notify_all();
        stall->changed.wait(g, [&] { return stall->released; });
        return wrenfold::testing::http::Reply::status(503);
    };
    std::string index =
        R"({"formatVersion":1,"game":"minecraft","versionId":"1.0","name":"Plan pack","files":[)";
    for (std::size_t i = 0; i < files; ++i) {
        const std::string path = path_of(i);
        const std::string key = std::to_string(i);
        const std::string target =
            fmt::format("/data/{:08X}/versions/{:08X}/{}", i * 2654435761u % 0xffffffffu, i,
                        path.substr(path.rfind('/') + 1));
        cdn.server().handle(target, held);
        index += fmt::format(
            R"({}{{"path":"{}","hashes":{{"sha1":"{}","sha512":"{}"}},"env":{{"client":"required","server":"{}"}},)"
            R"("downloads":["{}"],"fileSize":{}}})",
            i ? "," : "", path, wrenfold::digest::hash_hex(wrenfold::digest::Algorithm::Sha1, key),
            wrenfold::digest::hash_hex(wrenfold::digest::Algorithm::Sha512, key),
            i % 5 == 0 ? "unsupported" : "required", cdn.server().url(target), 1000 + i % 90000);
    }
    index += R"(],"dependencies":{"minecraft":"1.20.1","fabric-loader":"0.15.7"}})";
    const std::size_t index_bytes = index.size();
    packs.serve_mrpack("planpack", "pv1",
                       modpacks::zip_bytes(scratch, "plan.mrpack", {{"modrinth.index.json", index}}));
    index = {};

    const char* program = std::getenv("WRENFOLD_HEADLESS");
    const wrenfold::bench::PipedChild child = wrenfold::bench::spawn_piped(
        {program ? program : WRENFOLD_HEADLESS_BIN, "--services", services.string(), "--wait-started"}, home);
    std::FILE* from = fdopen(child.from, "r");
    char* buf = nullptr;
    std::size_t cap = 0;
    // Up once it has said "launcher:start"; it idles until asked.
    for (;;) {
        if (getline(&buf, &cap, from) <= 0) return false;
        if (std::string_view(buf).find(R"("event":"launcher:start")") != std::string_view::npos) break;
    }
    const double idle_hwm = wrenfold::bench::status_kib(child.pid, "VmHWM"),
                 idle_rss = wrenfold::bench::status_kib(child.pid, "VmRSS");
    const std::string request =
        R"({"id":1,"cmd":"install_modpack","args":{"source":"modrinth","modpackId":"planpack","modpackName":"Plan pack"}})"
        "\n";
    if (::write(child.to, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return false;
    // The answer comes only if the install failed before any file was asked for.
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        while (getline(&buf, &cap, from) > 0) {
            if (std::string_view(buf).starts_with(R"({"id":1,)")) {
                fmt::print(stderr, "the install answered before any file was asked for: {:.300}\n", buf);
                break;
            }
        }
        std::unique_lock g(stall->m);
        ended = true;
        stall->changed.notify_all();
    });
    double hwm = 0, rss = 0;
    {
        std::unique_lock g(stall->m);
        stall->changed.wait(g, [&] { return stall->asked || ended; });
        if (stall->asked) {
            hwm = wrenfold::bench::status_kib(child.pid, "VmHWM");
            rss = wrenfold::bench::status_kib(child.pid, "VmRSS");
        }
    }
    // Measured: the runner is let go (nothing of its home is kept).
    ::kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    {
        std::lock_guard g(stall->m);
        stall->released = true;
        stall->changed.notify_all();
    }
    reader.join();
    std::free(buf);
    std::fclose(from);
    ::close(child.to);
    if (hwm == 0) return false;
    const double per_file = (hwm - idle_hwm) / static_cast<double>(files);
    fmt::print("planning a pack of {} files ({:.1f} MB index, real entries) up to its first download:\n",
               files, static_cast<double>(index_bytes) / 1e6);
    fmt::print(
        "peak resident memory (VmHWM): {:7.1f} MiB  (idle runner {:.1f} MiB; resident now {:.1f} MiB, idle "
        "{:.1f})\n",
        hwm / 1024, idle_hwm / 1024, rss / 1024, idle_rss / 1024);
    fmt::print("memory per file before the first download: {:5.2f} KiB  ({:.1f} KiB asked: {})\n", per_file,
               kPlanAskedPerFileKib, per_file <= kPlanAskedPerFileKib ? "under" : "OVER");
    if (files == 100000)
        fmt::print("peak of the 100,000-file plan: {:.1f} MiB ({:.0f} MiB asked: {})\n", hwm / 1024,
                   kPlanAskedMib, hwm / 1024 <= kPlanAskedMib ? "under" : "OVER");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t entries = 300000;
    std::size_t plan_entries = 100000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--entries" && i + 1 < argc)
            entries = std::stoul(argv[++i]);
        else if (a == "--plan-entries" && i + 1 < argc)
            plan_entries = std::stoul(argv[++i]);
        else if (a == "--quick")
            entries = plan_entries = 20000;
        else {
            fmt::print(stderr,
                       "usage: wrenfold_pack_install_bench [--entries N] [--plan-entries N] [--quick]\n");
            return 2;
        }
    }

    wrenfold::bench::print_machine();
    wrenfold::testing::TempDir tmp("pack-install-bench");
    if (plan_entries != 0 && !plan_memory(tmp.path(), plan_entries)) {
        fmt::print(stderr, "the plan's memory could not be read\n");
        return 1;
    }
    if (entries == 0) return 0;
    const fs::path home = tmp / "home";
    use_home(home, tmp / "sys-tmp");

    wrenfold::testing::modrinth::ModrinthFake modrinth;
    wrenfold::testing::modrinth::CdnServer cdn;
    modpacks::PackFixture packs{modrinth, cdn, tmp.path()};
    const fs::path services = wrenfold::testing::services_file(
        home, {{"modrinth_api", modrinth.server().origin()}, {"modrinth_cdn", cdn.server().origin()}});

    // The folder the install makes for the pack's name in a fresh launcher folder.
    const fs::path game = home / "data" / ".wrenfold" / "installations" / "Big pack";
    const std::string served_bytes = "served file\n";
    const std::string served_sha1 =
        wrenfold::digest::hash_hex(wrenfold::digest::Algorithm::Sha1, served_bytes);
    std::string index =
        R"({"formatVersion":1,"game":"minecraft","versionId":"1.0","name":"Big pack","files":[)";
    std::vector<std::pair<std::string, std::string>> fetches;  // the peer's url, output
    const auto served = wrenfold::testing::http::Reply::text(served_bytes);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::string path = path_of(i);
        const std::string target =
            fmt::format("/data/P{:07}/versions/V{:07}/{}", i, i, path.substr(path.rfind('/') + 1));
        cdn.server().route(target, served);
        const std::string url = cdn.server().url(target);
        fetches.emplace_back(url, (tmp / "peer" / path).string());
        if (i) index += ',';
        index += fmt::format(R"({{"path":"{}","downloads":["{}"],"fileSize":{},"hashes":{{"sha1":"{}"}}}})",
                             path, url, served_bytes.size(), served_sha1);
    }
    index += R"(],"dependencies":{"minecraft":"1.20.1","fabric-loader":"0.15.7"}})";
    const std::size_t index_bytes = index.size();
    packs.serve_mrpack("bigpack", "bv1",
                       modpacks::zip_bytes(tmp.path(), "big.mrpack", {{"modrinth.index.json", index}}));
    index = {};

    const char* program = std::getenv("WRENFOLD_HEADLESS");
    const wrenfold::bench::PipedChild child = wrenfold::bench::spawn_piped(
        {program ? program : WRENFOLD_HEADLESS_BIN, "--services", services.string(), "--wait-started"}, home);
    // Its 600,000 progress events are read as they come, so that it never waits on the pipe.
    std::atomic<bool> answered{false};
    std::string answer;
    std::thread reader([&] {
        std::FILE* from = fdopen(child.from, "r");
        char* buf = nullptr;
        std::size_t cap = 0;
        for (ssize_t n; (n = getline(&buf, &cap, from)) > 0;) {
            if (std::string_view(buf, static_cast<std::size_t>(n)).starts_with(R"({"id":1,)")) {
                answer.assign(buf, static_cast<std::size_t>(n));
                answered = true;
            }
        }
        std::free(buf);
        std::fclose(from);
    });
    const auto start = Clock::now();
    const std::string request =
        R"({"id":1,"cmd":"install_modpack","args":{"source":"modrinth","modpackId":"bigpack","modpackName":"Big pack"}})"
        "\n";
    if (::write(child.to, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;
    while (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double seconds = seconds_since(start);
    const double peak = wrenfold::bench::peak_rss_mib(child.pid);
    ::close(child.to);
    reader.join();
    int status = 0;
    waitpid(child.pid, &status, 0);

    std::error_code ec;
    const bool ok = answer.find(R"("ok":)") != std::string::npos &&
                    fs::file_size(game / path_of(entries - 1), ec) == served_bytes.size();
    if (!ok) {
        fmt::print(stderr, "the install went wrong: {:.300}\n", answer);
        return 1;
    }
    fmt::print("install_modpack of {} files ({:.1f} MB index), every one fetched from the CDN fake\n",
               entries, static_cast<double>(index_bytes) / 1e6);
    fmt::print("peak resident memory (VmHWM): {:7.1f} MiB  ({:.0f} MiB asked: {})\n", peak, kAskedMib,
               peak < kAskedMib ? "under" : "OVER");
    fmt::print("install time:                 {:7.2f} s\n", seconds);
    const fs::path peer = tmp / "peer";
    const auto curl = [&](bool sync) -> std::optional<double> {
        fs::remove_all(peer);
        fs::create_directories(peer);
        ::sync();
        const auto start = Clock::now();
        if (!wrenfold::bench::curl_seconds(tmp.path(), fetches, "--create-dirs --parallel --parallel-max 8"))
            return std::nullopt;
        if (sync) (void)wrenfold::bench::run_shell("sync -f '" + peer.string() + "'");
        return seconds_since(start);
    };
    const auto plain = curl(false), synced = curl(true);
    if (plain && synced) {
        fmt::print("peer: curl --parallel 8:      {:7.2f} s  (the install {:.1f}x)\n", *plain,
                   seconds / *plain);
        fmt::print("peer with sync -f:            {:7.2f} s  (the install {:.1f}x)\n", *synced,
                   seconds / *synced);
    }
    return 0;
}
