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
//   wrenfold_pack_install_bench [--entries N] [--quick]
//   (WRENFOLD_HEADLESS=<path> measures another wrenfold-headless)

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
constexpr std::size_t kModEvery = 300;  // 1,000 mods in 300,000 files

std::string path_of(std::size_t i) {
    if (i % kModEvery == 0) return fmt::format("mods/m{:06}.jar", i);
    return fmt::format("config/big/d{:03}/c{:06}.json", i / 1000, i);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t entries = 300000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--entries" && i + 1 < argc)
            entries = std::stoul(argv[++i]);
        else if (a == "--quick")
            entries = 20000;
        else {
            fmt::print(stderr, "usage: wrenfold_pack_install_bench [--entries N] [--quick]\n");
            return 2;
        }
    }

    wrenfold::testing::TempDir tmp("pack-install-bench");
    const fs::path home = tmp / "home";
    const fs::path sys_tmp = tmp / "sys-tmp";
    fs::create_directories(sys_tmp);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("TMPDIR", sys_tmp.c_str(), 1);  // the archive's temporary folder

    wrenfold::testing::modrinth::ModrinthFake modrinth;
    wrenfold::testing::modrinth::CdnServer cdn;
    modpacks::PackFixture packs{modrinth, cdn, tmp.path()};
    const fs::path services = wrenfold::testing::services_file(
        home, {{"modrinth_api", modrinth.server().origin()}, {"modrinth_cdn", cdn.server().origin()}});

    // The folder the install makes for the pack's name in a fresh launcher folder.
    const fs::path game = home / "data" / ".wrenfold" / "installations" / "Big pack";
    const std::string served_bytes = "served file\n";
    const std::string served_sha1 = wrenfold::digest::hash_hex(wrenfold::digest::Algorithm::Sha1, served_bytes);
    std::string index = R"({"formatVersion":1,"game":"minecraft","versionId":"1.0","name":"Big pack","files":[)";
    std::vector<std::pair<std::string, std::string>> fetches;  // the peer's url, output
    const auto served = wrenfold::testing::http::Reply::text(served_bytes);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::string path = path_of(i);
        const std::string target = fmt::format("/data/P{:07}/versions/V{:07}/{}", i, i, path.substr(path.rfind('/') + 1));
        cdn.server().route(target, served);
        const std::string url = cdn.server().url(target);
        fetches.emplace_back(url, (tmp / "peer" / path).string());
        if (i) index += ',';
        index += fmt::format(R"({{"path":"{}","downloads":["{}"],"fileSize":{},"hashes":{{"sha1":"{}"}}}})", path, url,
                             served_bytes.size(), served_sha1);
    }
    index += R"(],"dependencies":{"minecraft":"1.20.1","fabric-loader":"0.15.7"}})";
    const std::size_t index_bytes = index.size();
    packs.serve_mrpack("bigpack", "bv1", modpacks::zip_bytes(tmp.path(), "big.mrpack", {{"modrinth.index.json", index}}));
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
    fmt::print("install_modpack of {} files ({:.1f} MB index), every one fetched from the CDN fake\n", entries,
               static_cast<double>(index_bytes) / 1e6);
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
        fmt::print("peer: curl --parallel 8:      {:7.2f} s  (the install {:.1f}x)\n", *plain, seconds / *plain);
        fmt::print("peer with sync -f:            {:7.2f} s  (the install {:.1f}x)\n", *synced, seconds / *synced);
    }
    return 0;
}
