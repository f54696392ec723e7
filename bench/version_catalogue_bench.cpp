// The version catalogue with a full-size game version list: a cold load
// (six requests from a loopback server, lists built and written to the cache)
// and a warm load (the five cache files read back; its first run apart), next to reading and
// parsing the same manifest bytes with nlohmann alone. The memory arm starts a
// process of its own on a cache of a full-size list (100,000 versions by
// default), publishes it as the start does and refreshes it with every
// request failing: its peak and final resident memory above the empty start,
// against three times the cache files' size.
//
//   wrenfold_version_catalogue_bench [--versions N] [--rounds R] [--memory-versions M] [--quick]

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/version_list_repository/startup.hpp"
#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "piped_child.hpp"
#include "support/http/scripted_server.hpp"
#include "support/median_ms.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace vlr = wrenfold::api::version_list_repository;
using Clock = std::chrono::steady_clock;
using wrenfold::testing::http::Reply;

using wrenfold::testing::median_ms;

namespace {

// A manifest shaped like Mojang's: ids, kinds, addresses, times, digests and
// the keys the catalogue does not keep.
std::string make_manifest(std::size_t count) {
    std::string out = R"({"latest":{"release":"1.21.4","snapshot":"25w02a"},"versions":[)";
    static constexpr const char* kinds[] = {"release", "snapshot", "old_beta", "old_alpha"};
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        const std::string id = fmt::format("1.{}.{}", i / 10, i % 10);
        out += fmt::format(
            R"({{"id":"{0}","type":"{1}","url":"https://piston-meta.mojang.com/v1/packages/)"
            R"({2:040x}/{0}.json","time":"2024-12-03T10:24:48+00:00","releaseTime":"2024-12-03T10:12:57+00:00",)"
            R"("sha1":"{2:040x}","complianceLevel":1}})",
            id, kinds[i % 7 == 0 ? 1 + (i % 3) : 0], i * 2654435761u);
    }
    return out + "]}";
}

std::string make_neoforge(std::size_t count) {
    std::string out = "<metadata><versioning><versions>";
    for (std::size_t i = 0; i < count; ++i)
        out += fmt::format("<version>21.{}.{}-beta</version>", i / 50, i % 50);
    return out + "</versions></versioning></metadata>";
}

template <class T>
T wait(boost::asio::awaitable<T> op) {
    return wrenfold::runtime::spawn(std::move(op)).wait();
}

void wait(boost::asio::awaitable<void> op) { wrenfold::runtime::spawn(std::move(op)).wait(); }

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoul(line.substr(field.size() + 1)) * 1024;
    return 0;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The memory child: a start on the cache in `home`, then a refresh with every
// request failing. Prints one line: cache bytes, peak and final above the start.
int memory_child(const fs::path& home) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    wrenfold::config::common_config::COMMON_CONFIG->lock()->minecraft_settings.default_game_path = home / "game";
    // A closed loopback port: every request fails at once.
    std::string closed;
    {
        wrenfold::testing::http::ScriptedServer gone;
        closed = gone.origin();
    }
    for (const char* name : {"mojang_meta", "forge_files", "fabric_meta", "neoforge_maven", "backend"})
        wrenfold::config::origins::replace(name, closed);
    std::size_t cache_bytes = 0;
    for (const auto name :
         {vlr::kMinecraftFile, vlr::kForgeFile, vlr::kFabricFile, vlr::kOptifineFile, vlr::kNeoforgeFile})
        cache_bytes += fs::file_size(vlr::versions_dir() / name);
    // The runtime's threads are up before the empty start is taken.
    wait([]() -> boost::asio::awaitable<void> { co_return; }());
    const std::size_t empty = status_bytes("VmRSS");

    wait(vlr::initialize());
    if (!vlr::current_repository()) return 1;
    const std::size_t after_start = status_bytes("VmHWM");
    wait(vlr::refresh());
    const std::size_t peak = status_bytes("VmHWM");
    const std::size_t now = status_bytes("VmRSS");
    fmt::print("{} {} {} {} {}\n", cache_bytes, after_start - empty, peak - empty, now - empty,
               vlr::current_repository()->minecraft_versions.versions.size());
    wrenfold::runtime::stop();
    return 0;
}

// Runs the memory child on a cache of `versions` Mojang versions; prints its figures.
bool memory_arm(std::size_t versions) {
    wrenfold::testing::TempDir home("catalogue-memory");
    const fs::path cache = home / "game" / "versions";
    fs::create_directories(cache);
    vlr::MinecraftVersionList list;
    list.latest = {"1.21.4", "25w02a"};
    list.versions.reserve(versions);
    for (std::size_t i = 0; i < versions; ++i) {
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
    std::ofstream(cache / vlr::kMinecraftFile, std::ios::binary) << wrenfold::json::to_text(list);
    list = {};
    std::ofstream(cache / vlr::kForgeFile) << R"([{"minecraft_version":"1.20.1","recommended":null,"latest":"47.2.0","all_versions":["47.2.0"]}])";
    std::ofstream(cache / vlr::kFabricFile) << R"([{"version":"1.20.1","stable":true}])";
    std::ofstream(cache / vlr::kOptifineFile) << "[]";
    std::ofstream(cache / vlr::kNeoforgeFile) << R"(["21.1.5"])";

    const fs::path out = home / "memory.txt";
    if (!wrenfold::bench::run_into_file({"/proc/self/exe", "--memory-child", home.path().string()}, out)) {
        fmt::print(stderr, "the memory child failed\n");
        return false;
    }
    std::size_t bytes = 0, started = 0, peak = 0, final_rss = 0, listed = 0;
    std::ifstream(out) >> bytes >> started >> peak >> final_rss >> listed;
    if (listed != versions) {
        fmt::print(stderr, "the memory child published {} of {} versions\n", listed, versions);
        return false;
    }
    fmt::print("memory, {} cached versions ({:.1f} MiB of cache files), start then a refresh without network:\n",
               versions, mib(bytes));
    fmt::print("  peak after the start (VmHWM above the empty start):   {:8.1f} MiB  ({:.2f}x the files)\n",
               mib(started), static_cast<double>(started) / static_cast<double>(bytes));
    fmt::print("  peak after the refresh (VmHWM above the empty start): {:8.1f} MiB  ({:.2f}x the files; goal <= 3x)\n",
               mib(peak), static_cast<double>(peak) / static_cast<double>(bytes));
    fmt::print("  resident at the end (VmRSS above the empty start):    {:8.1f} MiB  ({:.2f}x the files)\n",
               mib(final_rss), static_cast<double>(final_rss) / static_cast<double>(bytes));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--memory-child") return memory_child(argv[2]);
    std::size_t versions = 800;
    std::size_t rounds = 60;
    std::size_t memory_versions = 100'000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--versions" && i + 1 < argc)
            versions = std::stoul(argv[++i]);
        else if (a == "--memory-versions" && i + 1 < argc)
            memory_versions = std::stoul(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::stoul(argv[++i]);
        else if (a == "--quick") {
            rounds = 2;
            memory_versions = 2'000;
        } else {
            fmt::print(stderr,
                       "usage: wrenfold_version_catalogue_bench [--versions N] [--rounds R] [--memory-versions M] "
                       "[--quick]\n");
            return 2;
        }
    }

    // Nothing of the user's is read or written.
    wrenfold::testing::TempDir home("catalogue-bench");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    wrenfold::config::common_config::COMMON_CONFIG->lock()->minecraft_settings.default_game_path =
        home / "game";

    const std::string manifest = make_manifest(versions);
    wrenfold::testing::http::ScriptedServer server;
    server.route("/mc/game/version_manifest_v2.json", Reply::json(manifest));
    server.route(
        "/net/minecraftforge/forge/maven-metadata.json",
        Reply::json(R"({"1.20.1":["1.20.1-47.2.0","1.20.1-47.1.0"],"1.12.2":["1.12.2-14.23.5.2859"]})"));
    server.route("/net/minecraftforge/forge/promotions_slim.json",
                 Reply::json(R"({"homepage":"h","promos":{"1.20.1-latest":"47.2.0"}})"));
    server.route("/v2/versions/game", Reply::json(R"([{"version":"1.20.1","stable":true}])"));
    server.route(
        "/api/v1/updater/public/optifine",
        Reply::json(R"([{"mcversion":"1.20.1","type":"HD_U","patch":"I6","filename":"OptiFine.jar"}])"));
    server.route("/releases/net/neoforged/neoforge/maven-metadata.xml", Reply::text(make_neoforge(600)));
    for (const char* name : {"mojang_meta", "forge_files", "fabric_meta", "neoforge_maven", "backend"})
        wrenfold::config::origins::replace(name, server.origin());

    const fs::path dir = vlr::versions_dir();
    std::size_t loaded = 0;
    const double cold = median_ms(rounds, [&] {
        fs::remove_all(dir);
        loaded = wait(vlr::VersionsRepository::fetch_and_persist()).minecraft_versions.versions.size();
    });
    if (loaded != versions) {
        fmt::print(stderr, "cold load read {} of {} versions\n", loaded, versions);
        return 1;
    }
    const auto warm_load = [&] {
        auto repo = wait(vlr::VersionsRepository::load_from_cache());
        if (!repo || repo->minecraft_versions.versions.size() != versions) std::abort();
    };
    // The first loads land on pool threads whose allocator arenas have not
    // grown yet (what start-up sees); the median is taken over enough rounds
    // that it shows the load itself.
    const double first_warm = median_ms(1, warm_load);
    const double warm = median_ms(rounds, warm_load);

    // The peer: the same manifest bytes, from memory and from a file, with nlohmann alone.
    const fs::path upstream_copy = home / "manifest.json";
    std::ofstream(upstream_copy, std::ios::binary) << manifest;
    const double parse_only = median_ms(rounds, [&] {
        const auto doc = nlohmann::json::parse(manifest);
        if (doc["versions"].size() != versions) std::abort();
    });
    const double read_and_parse = median_ms(rounds, [&] {
        std::ifstream in(upstream_copy, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const auto doc = nlohmann::json::parse(ss.str());
        if (doc["versions"].size() != versions) std::abort();
    });

    // The same five cache files the warm load reads, each read whole and parsed by nlohmann.
    const auto read_whole = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes;
        in.seekg(0, std::ios::end);
        bytes.resize(static_cast<std::size_t>(in.tellg()));
        in.seekg(0);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    };
    std::size_t cache_bytes = 0;
    const auto nlohmann_cache = [&] {
        cache_bytes = 0;
        std::size_t items = 0;
        for (const auto name : {vlr::kMinecraftFile, vlr::kForgeFile, vlr::kFabricFile, vlr::kOptifineFile,
                                vlr::kNeoforgeFile}) {
            const std::string bytes = read_whole(dir / name);
            cache_bytes += bytes.size();
            const auto doc = nlohmann::json::parse(bytes);
            items += doc.is_object() ? doc["versions"].size() : doc.size();
        }
        if (items < versions) std::abort();
    };
    const double cache_read_and_parse = median_ms(rounds, nlohmann_cache);
    // The same job handed to the blocking pool as the warm load hands its own,
    // so that both run on a pool thread with its own allocator arena.
    const auto on_pool = [&]() -> boost::asio::awaitable<void> {
        co_await wrenfold::runtime::spawn_blocking(nlohmann_cache);
    };
    const double cache_on_pool = median_ms(rounds, [&] { wait(on_pool()); });

    fmt::print("manifest: {} versions, {} bytes; cache files: {} bytes; median of {} rounds (shared machine)\n",
               versions, manifest.size(), cache_bytes, rounds);
    fmt::print(
        "cold catalogue load (6 loopback requests, build, write): {:8.2f} ms  ({:.1f}x nlohmann parse)\n",
        cold, cold / parse_only);
    fmt::print(
        "warm catalogue load (5 cache files):                     {:8.2f} ms  ({:.2f}x nlohmann read+parse of "
        "the same files; {:.2f}x of the upstream manifest)\n",
        warm, warm / cache_read_and_parse, warm / read_and_parse);
    fmt::print("first warm load of the process (cold pool thread):      {:8.2f} ms\n", first_warm);
    fmt::print("nlohmann parse of the manifest bytes:                    {:8.2f} ms\n", parse_only);
    fmt::print("nlohmann read + parse of the manifest file:              {:8.2f} ms\n", read_and_parse);
    fmt::print("nlohmann read + parse of the 5 cache files:              {:8.2f} ms\n", cache_read_and_parse);
    fmt::print("the same on the blocking pool:                           {:8.2f} ms  (warm load {:.2f}x of it)\n",
               cache_on_pool, warm / cache_on_pool);

    const bool memory_ok = memory_versions == 0 || memory_arm(memory_versions);

    wrenfold::runtime::stop();
    return memory_ok ? 0 : 1;
}
