// The mod listing over a folder of generated jars of real shape (100 KB to
// 5 MB, up to 3,000 entries each, metadata in one of the loaders' files).
// A cold listing (no cache: every jar opened) next to a plain libarchive loop
// that reads the same metadata entries with as many threads; a warm listing
// (cache in place) next to a stat of every file plus reading and parsing the
// cache with nlohmann, the two taken in turn; the same warm listing through the
// "get_installation_mods" command as the window calls it (the command
// dispatcher, the blocking pool, the answer's JSON text) against that peer.
// The resource-pack arm does the same over a folder of
// generated packs ("pack.mcmeta", "pack.png" and textures).
//
//   wrenfold_mod_listing_bench [--jars N] [--packs N] [--rounds R] [--warm-rounds W] [--quick]
//   (--warm-rounds: the warm listings of each arm, 5 R by default; many of
//   them with --rounds 1 suit a profile of the warm listing)

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/common_config.hpp"
#include "installation/mods.hpp"
#include "installation/registry.hpp"
#include "installation/resourcepacks.hpp"
#include "ipc/invoke.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/median_ms.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace fs = std::filesystem;
namespace mods = wrenfold::installation::mods;
namespace resourcepacks = wrenfold::installation::resourcepacks;
using Clock = std::chrono::steady_clock;

using wrenfold::testing::alternating_median_ms;
using wrenfold::testing::median_ms;

namespace {

const std::set<std::string> kMetadataEntries = {"fabric.mod.json",          "quilt.mod.json",
                                                "META-INF/mods.toml",       "META-INF/neoforge.mods.toml",
                                                "mcmod.info",               "META-INF/MANIFEST.MF",
                                                "optifine/Installer.class", "optifine/OptiFineClassTransformer.class"};

// Class-like bytes: some structure for deflate to find, some noise.
std::string class_bytes(std::mt19937& rng, std::size_t size) {
    std::string s = "\xCA\xFE\xBA\xBE";
    static const char* words[] = {"java/lang/Object", "net/minecraft/world/level/Level", "Code", "LineNumberTable",
                                  "(Ljava/lang/String;)V", "this", "<init>", "RuntimeVisibleAnnotations"};
    while (s.size() < size) {
        if (rng() % 3 == 0) {
            for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(rng()));
        } else {
            s += words[rng() % 8];
        }
    }
    s.resize(size);
    return s;
}

void make_jar(const fs::path& path, std::size_t index, std::mt19937& rng) {
    std::uniform_int_distribution<std::size_t> size_dist(100 * 1024, 5 * 1024 * 1024);
    const std::size_t target = size_dist(rng);
    const std::size_t entries = std::min<std::size_t>(3000, std::max<std::size_t>(20, target / 1700));
    const std::size_t per_entry = std::max<std::size_t>(64, target / entries);
    std::vector<wrenfold::testing::zip::FixtureEntry> files;
    files.push_back({"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\nImplementation-Version: 1.0." +
                                                 std::to_string(index) + "\n"});
    switch (index % 3) {
        case 0:
            files.push_back({"fabric.mod.json",
                             fmt::format(R"({{"schemaVersion":1,"id":"mod{0}","name":"Mod {0}","version":"1.{0}",)"
                                         R"("description":"A generated mod","authors":["A",{{"name":"B"}}],"icon":"assets/mod{0}/icon.png"}})",
                                         index)});
            break;
        case 1:
            files.push_back({"META-INF/mods.toml",
                             fmt::format("modLoader=\"javafml\"\n[[mods]]\nmodId=\"mod{0}\"\ndisplayName=\"Mod {0}\"\n"
                                         "version=\"${{file.jarVersion}}\"\nauthors=\"A, B\"\nlogoFile=\"logo.png\"\n",
                                         index)});
            break;
        default:
            files.push_back({"mcmod.info", fmt::format(R"([{{"modid":"mod{0}","name":"Mod {0}","version":"1.{0}"}}])", index)});
    }
    files.push_back({fmt::format("assets/mod{}/icon.png", index), class_bytes(rng, 4096)});
    for (std::size_t i = files.size(); i < entries; ++i)
        files.push_back({fmt::format("net/example/mod{}/pkg{}/Class{}.class", index, i % 40, i), class_bytes(rng, per_entry)});
    wrenfold::testing::zip::write_zip(path, files);
}

const std::set<std::string> kPackEntries = {"pack.mcmeta", "pack.png"};

// A resource pack of real shape: its metadata, its icon and 40 to 400 textures.
void make_pack(const fs::path& path, std::size_t index, std::mt19937& rng) {
    std::vector<wrenfold::testing::zip::FixtureEntry> files;
    files.push_back({"pack.mcmeta",
                     fmt::format(R"({{"pack":{{"pack_format":34,"description":"Generated pack {}"}}}})", index)});
    files.push_back({"pack.png", class_bytes(rng, 8192)});
    const std::size_t textures = 40 + rng() % 360;
    for (std::size_t i = 0; i < textures; ++i)
        files.push_back({fmt::format("assets/minecraft/textures/block/t{}_{}.png", index, i), class_bytes(rng, 2048)});
    wrenfold::testing::zip::write_zip(path, files);
}

// The peer of the cold listing: libarchive's streaming reader walks each
// archive's local headers and reads the metadata entries it meets.
std::size_t libarchive_loop(const std::vector<fs::path>& jars, unsigned threads,
                            const std::set<std::string>& wanted = kMetadataEntries) {
    std::atomic<std::size_t> next{0}, bytes{0};
    auto work = [&] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= jars.size()) return;
            archive* a = archive_read_new();
            archive_read_support_format_zip(a);
            if (archive_read_open_filename(a, jars[i].c_str(), 64 * 1024) == ARCHIVE_OK) {
                archive_entry* e;
                while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
                    const char* name = archive_entry_pathname(e);
                    if (!name || !wanted.contains(name)) continue;
                    for (la_ssize_t n; (n = archive_read_data(a, buf.data(), buf.size())) > 0;) bytes += n;
                }
            }
            archive_read_free(a);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    return bytes;
}

// The peer of a warm listing: a stat of every file of the folder and the
// cache parsed with nlohmann.
void stat_and_parse(const fs::path& dir, const char* cache_file, std::size_t expected) {
    for (const auto& e : fs::directory_iterator(dir)) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) != 0) std::abort();
    }
    std::ifstream in(dir / cache_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (nlohmann::json::parse(ss.str()).size() != expected) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t jars = 500;
    std::size_t pack_count = 500;
    std::size_t rounds = 5;
    std::size_t warm_rounds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--jars" && i + 1 < argc)
            jars = std::stoul(argv[++i]);
        else if (a == "--packs" && i + 1 < argc)
            pack_count = std::stoul(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::stoul(argv[++i]);
        else if (a == "--warm-rounds" && i + 1 < argc)
            warm_rounds = std::stoul(argv[++i]);
        else if (a == "--quick") {
            jars = 30;
            pack_count = 30;
            rounds = 1;
        } else {
            fmt::print(stderr, "usage: wrenfold_mod_listing_bench [--jars N] [--packs N] [--rounds R] [--warm-rounds W] [--quick]\n");
            return 2;
        }
    }

    // A warm listing is short: more rounds of it, the two arms in turn.
    if (warm_rounds == 0) warm_rounds = rounds * 5;
    wrenfold::testing::TempDir home("mod-listing-bench");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    {
        auto s = wrenfold::config::common_config::COMMON_CONFIG->lock();
        s->minecraft_settings.default_installations_path = home / "installations";
        s->minecraft_settings.default_game_path = home / "game";
    }
    auto inst = wrenfold::installation::Installation::make("bench", "1.21");
    inst.game_directory = (home / "instance").string();
    wrenfold::installation::INSTALLATIONS_CONFIG.set();
    wrenfold::installation::InstallationConfiguration doc;
    doc.installations.push_back(inst);
    wrenfold::installation::INSTALLATIONS_CONFIG.get()->replace(doc);
    const fs::path dir = home / "instance" / "mods";
    fs::create_directories(dir);

    std::mt19937 rng(42);
    std::vector<fs::path> paths;
    std::uintmax_t total = 0;
    for (std::size_t i = 0; i < jars; ++i) {
        paths.push_back(dir / fmt::format("mod-{:04}.jar", i));
        make_jar(paths.back(), i, rng);
        total += fs::file_size(paths.back());
    }
    wrenfold::runtime::start();
    const unsigned threads = std::max(1u, wrenfold::runtime::parallel_worker_count());

    // Whatever reads first pays for the page cache: warm it once.
    (void)libarchive_loop(paths, threads);

    const double cold = median_ms(rounds, [&] {
        fs::remove(dir / ".mod_cache.json");
        if (mods::get_installation_mods(inst.id).size() != jars) std::abort();
    });
    const double peer_cold = median_ms(rounds, [&] {
        if (libarchive_loop(paths, threads) == 0) std::abort();
    });
    (void)mods::get_installation_mods(inst.id);
    const auto [warm, peer_warm] = alternating_median_ms(
        warm_rounds,
        [&] {
            if (mods::get_installation_mods(inst.id).size() != jars) std::abort();
        },
        [&] { stat_and_parse(dir, ".mod_cache.json", jars); });

    const std::string command_args = "{\"id\":" + wrenfold::json::Writer::quote(inst.id) + "}";
    std::size_t answer_bytes = 0;
    const auto [command, peer_command] = alternating_median_ms(
        warm_rounds,
        [&] {
            const auto answer = wrenfold::ipc::invoke("get_installation_mods", command_args);
            if (!answer.ok() || answer.json.size() < jars) std::abort();
            answer_bytes = answer.json.size();
        },
        [&] { stat_and_parse(dir, ".mod_cache.json", jars); });

    fmt::print("{} jars, {:.0f} MB; {} threads each side; median of {} rounds, {} warm ones in turn (shared machine)\n",
               jars, static_cast<double>(total) / 1e6, threads, rounds, warm_rounds);
    fmt::print("cold listing (every jar opened):          {:9.2f} ms  ({:.2f}x the libarchive loop)\n", cold,
               cold / peer_cold);
    fmt::print("libarchive loop over the metadata entries: {:9.2f} ms\n", peer_cold);
    fmt::print("warm listing (cache in place):             {:9.2f} ms  ({:.2f}x stat + nlohmann cache parse)\n", warm,
               warm / peer_warm);
    fmt::print("stat of every file + nlohmann cache parse: {:9.2f} ms\n", peer_warm);
    fmt::print("warm listing, get_installation_mods command: {:7.2f} ms  ({:.2f}x stat + nlohmann cache parse, "
               "{:.2f} ms in its turns; goal <= 1.2x; answer {} bytes)\n",
               command, command / peer_command, peer_command, answer_bytes);

    // The resource-pack arm, with the same peers.
    const fs::path pack_dir = home / "instance" / "resourcepacks";
    fs::create_directories(pack_dir);
    std::vector<fs::path> packs;
    std::uintmax_t pack_total = 0;
    for (std::size_t i = 0; i < pack_count; ++i) {
        packs.push_back(pack_dir / fmt::format("pack-{:04}.zip", i));
        make_pack(packs.back(), i, rng);
        pack_total += fs::file_size(packs.back());
    }
    (void)libarchive_loop(packs, threads, kPackEntries);
    const double pack_cold = median_ms(rounds, [&] {
        fs::remove(pack_dir / ".resourcepack_cache.json");
        if (resourcepacks::get_installation_resourcepacks(inst.id).size() != pack_count) std::abort();
    });
    const double pack_peer_cold = median_ms(rounds, [&] {
        if (libarchive_loop(packs, threads, kPackEntries) == 0) std::abort();
    });
    (void)resourcepacks::get_installation_resourcepacks(inst.id);
    const auto [pack_warm, pack_peer_warm] = alternating_median_ms(
        warm_rounds,
        [&] {
            if (resourcepacks::get_installation_resourcepacks(inst.id).size() != pack_count) std::abort();
        },
        [&] { stat_and_parse(pack_dir, ".resourcepack_cache.json", pack_count); });
    fmt::print("\n{} resource packs, {:.0f} MB\n", pack_count, static_cast<double>(pack_total) / 1e6);
    fmt::print("cold listing (every pack opened):         {:9.2f} ms  ({:.2f}x the libarchive loop)\n", pack_cold,
               pack_cold / pack_peer_cold);
    fmt::print("libarchive loop over pack.mcmeta/png:      {:9.2f} ms\n", pack_peer_cold);
    fmt::print("warm listing (cache in place):             {:9.2f} ms  ({:.2f}x stat + nlohmann cache parse)\n",
               pack_warm, pack_warm / pack_peer_warm);
    fmt::print("stat of every file + nlohmann cache parse: {:9.2f} ms\n", pack_peer_warm);
    wrenfold::runtime::stop();
    return 0;
}
