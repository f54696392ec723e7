// Commands through the headless runner, one request line at a time, next to
// a bare line server (nlohmann reading each request line and writing the
// same answer bytes) driven the same way over the same pipes: the
// game version list (get_minecraft_versions, from a warm catalogue of a
// full-size list) and a tiny command (get_minecraft_latest_version), the two
// servers taking turns request by request.
//
//   wrenfold_command_bench [--versions N] [--rounds R] [--quick]
//   (WRENFOLD_HEADLESS=<path> measures another wrenfold-headless)

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/version_list_repository/version_list_repository.hpp"
#include "piped_child.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace vlr = wrenfold::api::version_list_repository;
using Clock = std::chrono::steady_clock;

namespace {

// The peer: answers each line {"id":…} with {"id":…,"ok":<the file's bytes>}.
int peer(const char* answer_file) {
    std::ifstream in(answer_file, std::ios::binary);
    const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto request = nlohmann::json::parse(line);
        std::string out = R"({"id":)" + request.at("id").dump() + R"(,"ok":)";
        out += answer;
        out += "}\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}

using Child = wrenfold::bench::LineChild;

// Microseconds per request of each child, the medians of `rounds`
// request-answer trips each. The two take turns, so that a busy spell of the
// machine falls on both.
std::pair<double, double> per_request_us(Child& ours, Child& peer, const std::string& command, std::size_t rounds) {
    std::vector<double> times[2];
    for (std::size_t i = 0; i < 2 * rounds; ++i) {
        Child& child = i % 2 == 0 ? ours : peer;
        const auto start = Clock::now();
        child.send(fmt::format(R"({{"id":{},"cmd":"{}","args":{{}}}})", i, command));
        (void)child.answer();
        times[i % 2].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const auto median = [](std::vector<double>& t) {
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    };
    return {median(times[0]), median(times[1])};
}

std::string make_cache(std::size_t count) {
    vlr::MinecraftVersionList list;
    list.latest = {"1.21.4", "25w02a"};
    for (std::size_t i = 0; i < count; ++i) {
        vlr::Version v;
        v.id = fmt::format("1.{}.{}", i / 10, i % 10);
        v.type = i % 7 == 0 ? vlr::Type::Snapshot : vlr::Type::Release;
        const std::string digest = fmt::format("{:040x}", i * 2654435761u);
        v.url = fmt::format("https://piston-meta.mojang.com/v1/packages/{}/{}.json", digest, v.id);
        v.time = "2024-12-03T10:24:48+00:00";
        v.sha1 = digest;
        v.release_time = "2024-12-03T10:12:57+00:00";
        list.versions.push_back(std::move(v));
    }
    return wrenfold::json::to_text(list);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--peer") == 0) return peer(argv[2]);
    std::size_t versions = 800;
    std::size_t rounds = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--versions" && i + 1 < argc)
            versions = std::stoul(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::stoul(argv[++i]);
        else if (a == "--quick")
            rounds = 20;
    }

    // The children get this home: nothing of the user's is read or written,
    // and every outside origin points at a closed loopback port.
    wrenfold::testing::TempDir home("command-bench");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const fs::path services = wrenfold::testing::offline_services(home.path());
    // A warm catalogue: the game version list in the cache.
    vlr::write_bytes_if_changed(vlr::versions_dir() / vlr::kMinecraftFile, make_cache(versions));

    std::string versions_answer, tiny_answer;
    // WRENFOLD_HEADLESS names another build of the runner to measure.
    const char* program = std::getenv("WRENFOLD_HEADLESS");
    Child headless({program ? program : WRENFOLD_HEADLESS_BIN, "--services", services.string(), "--wait-started"},
                   home.path());
    // Once the catalogue is published, the answers are what the peer sends.
    for (int i = 0;; ++i) {
        headless.send(R"({"id":0,"cmd":"get_minecraft_versions","args":{}})");
        const std::string line = headless.answer();
        const auto ok = line.find(R"("ok":)");
        if (ok != std::string::npos) {
            versions_answer = line.substr(ok + 5, line.size() - ok - 5 - 2);  // without "}\n"
            break;
        }
        if (i == 500) {
            std::fprintf(stderr, "the catalogue was never published: %s", line.c_str());
            return 1;
        }
        usleep(10000);
    }
    headless.send(R"({"id":0,"cmd":"get_minecraft_latest_version","args":{}})");
    const std::string line = headless.answer();
    const auto ok = line.find(R"("ok":)");
    if (ok == std::string::npos) return 1;
    tiny_answer = line.substr(ok + 5, line.size() - ok - 5 - 2);

    const auto measure = [&](const std::string& answer, const std::string& command) {
        const fs::path file = home / "answer.json";
        std::ofstream(file, std::ios::binary) << answer;
        Child peer({argv[0], "--peer", file.string()}, home.path());
        return per_request_us(headless, peer, command, rounds);
    };
    const auto [ours_versions, peer_versions] = measure(versions_answer, "get_minecraft_versions");
    const auto [ours_tiny, peer_tiny] = measure(tiny_answer, "get_minecraft_latest_version");

    fmt::print("one request line at a time, median of {} rounds; microseconds per request\n", rounds);
    fmt::print("{:<36} {:>10} {:>12} {:>8}\n", "command", "headless", "line server", "ratio");
    fmt::print("{:<36} {:>10.1f} {:>12.1f} {:>7.2f}x\n",
               fmt::format("get_minecraft_versions ({} B)", versions_answer.size()), ours_versions, peer_versions,
               ours_versions / peer_versions);
    fmt::print("{:<36} {:>10.1f} {:>12.1f} {:>7.2f}x\n", "get_minecraft_latest_version", ours_tiny, peer_tiny,
               ours_tiny / peer_tiny);
    return 0;
}
