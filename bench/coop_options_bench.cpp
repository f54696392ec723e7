// The installation choice of a joined "loader" lobby: get_lobby_installation_options
// over 40 installations of 150 mods each (content caches warm, every mod of
// known origin) next to a stat of every content file of those installations.
// The goal is at most 3x the stat loop.
//
//   wrenfold_coop_options_bench [--installations N] [--mods N] [--rounds R] [--quick]

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "coop/commands/join.hpp"
#include "coop/lobby.hpp"
#include "installation/mods.hpp"
#include "installation/registry.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "support/median_ms.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace fs = std::filesystem;
namespace coop = wrenfold::coop;
namespace mods = wrenfold::installation::mods;
using wrenfold::testing::median_ms;

namespace {

// Runs a coroutine on the shared runtime and holds the calling thread until its result is there,
// so that main can time async commands as plain calls. The runtime must have been started first.
template <class T>
T block_on(boost::asio::awaitable<T> body) {
    return wrenfold::runtime::spawn(std::move(body)).wait();
}

// Puts a lobby straight into the global COOP state under its lock, with no join over the network.
// The options command is called after this, with that lobby active.
boost::asio::awaitable<void> join_as_player(coop::model::LobbyRuntime runtime) {
    auto locked = co_await coop::COOP.lock();
    coop::ActiveLobby lobby;
    lobby.session_id = "benchlobby01";
    lobby.runtime = std::move(runtime);
    locked->lobby = std::move(lobby);
}

// Counts the direct entries of each directory, without descending. A missing directory makes the
// iterator throw, so every path in `dirs` has to exist.
std::size_t stat_all(const std::vector<fs::path>& dirs) {
    std::size_t n = 0;
    for (const auto& dir : dirs)
        for (const auto& e : fs::directory_iterator(dir)) {
            struct stat st {};
            // A failed stat ends the run, so a loop that skipped files cannot pass for a fast one.
            if (::stat(e.path().c_str(), &st) != 0) std::abort();
            ++n;
        }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t installations = 40;
    std::size_t mod_count = 150;
    std::size_t rounds = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--installations" && i + 1 < argc)
            installations = std::stoul(argv[++i]);
        else if (a == "--mods" && i + 1 < argc)
            mod_count = std::stoul(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::stoul(argv[++i]);
        else if (a == "--quick") {
            // Options apply from left to right: "--quick --mods 50" gives 4 installations of 50
            // mods, while "--mods 50 --quick" falls back to 20.
            installations = 4;
            mod_count = 20;
            rounds = 1;
        } else {
            // An option whose value is missing also ends up here, since its `i + 1 < argc` test
            // fails.
            fmt::print(stderr,
                       "usage: wrenfold_coop_options_bench [--installations N] [--mods N] [--rounds R] [--quick]\n");
            return 2;
        }
    }

    wrenfold::testing::TempDir home("coop-options-bench");
    // Set before the first use of the configuration, so that paths derived from these variables
    // land in the temporary directory.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    {
        auto s = wrenfold::config::common_config::COMMON_CONFIG->lock();
        s->minecraft_settings.default_installations_path = home / "installations";
        s->minecraft_settings.default_game_path = home / "game";
    }

    // The lobby wants every mod; each installation lacks a different few.
    coop::model::LobbyRuntime runtime;
    // Game version, loader and loader version equal those given to each installation below; the
    // check after the first call counts on one option per installation.
    runtime.kind = coop::model::LobbyKind::Loader;
    runtime.mc_version = "1.20.1";
    runtime.loader = coop::model::LoaderRef{coop::model::LoaderKind::Fabric, "0.15.7"};
    for (std::size_t m = 0; m < mod_count; ++m)
        runtime.mods.push_back({"modrinth", fmt::format("proj{:03}", m), fmt::format("ver{:03}", m),
                                fmt::format("mod-{:03}.jar", m), fmt::format("Mod {}", m),
                                coop::model::ContentKind::Mod});

    wrenfold::installation::INSTALLATIONS_CONFIG.set();
    wrenfold::installation::InstallationConfiguration doc;
    std::vector<fs::path> content_dirs;
    for (std::size_t i = 0; i < installations; ++i) {
        auto inst = wrenfold::installation::Installation::make(fmt::format("inst{:02}", i), "1.20.1");
        inst.modloader = wrenfold::installation::model::Modloader{wrenfold::installation::model::LoaderType::Fabric,
                                                                  "0.15.7"};
        const fs::path game = home / "instances" / inst.id;
        inst.game_directory = game.string();
        // This stores a copy, so the loader and game directory have to be set on `inst` before it.
        doc.installations.push_back(inst);
        const fs::path dir = game / "mods";
        fs::create_directories(dir);
        // These two stay empty here, but stat_all walks them too and would throw if they were
        // missing.
        fs::create_directories(game / "resourcepacks");
        fs::create_directories(game / "shaderpacks");
        content_dirs.insert(content_dirs.end(), {dir, game / "resourcepacks", game / "shaderpacks"});
        std::vector<mods::ModCacheUpdate> origins;
        for (std::size_t m = 0; m < mod_count; ++m) {
            const auto& ref = runtime.mods[m];
            wrenfold::testing::zip::write_zip(
                dir / ref.file_name,
                {{"fabric.mod.json",
                  fmt::format(R"({{"schemaVersion":1,"id":"mod{0}","name":"Mod {0}","version":"1.{0}"}})", m)}});
            // Every installation has a few mods at another version.
            const bool stale = (m + i) % 37 == 0;
            // With 150 mods, installation 0 gets "old" for mods 0, 37, 74, 111 and 148, and
            // installation 1 for 36, 73, 110 and 147. With --quick only mod 0 of installation 0 is
            // stale.
            origins.push_back({.file_name = ref.file_name, .project_id = ref.project_id, .source = "modrinth",
                               .version_id = stale ? "old" : ref.version_id});
        }
        mods::update_mod_cache_many(dir, origins);
    }
    // The finished document goes in at once, after every directory and origin is in place and
    // before the command first runs.
    wrenfold::installation::INSTALLATIONS_CONFIG.get()->replace(doc);

    wrenfold::runtime::start();
    block_on(join_as_player(runtime));

    // The first call fills the content caches; the rounds read them warm.
    const auto first = block_on(coop::commands::get_lobby_installation_options());
    // Fewer or more options would mean the fixture does not match the lobby, and the timings would
    // measure other work.
    if (first.options.size() != installations) {
        fmt::print(stderr, "expected {} options, got {}\n", installations, first.options.size());
        return 1;
    }
    const double options = median_ms(rounds, [&] {
        if (block_on(coop::commands::get_lobby_installation_options()).options.size() != installations) std::abort();
    });
    const double peer = median_ms(rounds, [&] {
        // The default sizes need at least 40 x 150 = 6000 entries; more are tolerated.
        if (stat_all(content_dirs) < installations * mod_count) std::abort();
    });

    fmt::print("{} installations x {} mods; median of {} rounds (shared machine)\n", installations, mod_count, rounds);
    // The goal is only printed: a ratio above 3 leaves the exit code at 0.
    fmt::print("get_lobby_installation_options (warm caches): {:9.2f} ms  ({:.2f}x the stat loop, goal <= 3x)\n",
               options, options / peer);
    fmt::print("stat of every content file:                   {:9.2f} ms\n", peer);
    // Comes after the last block_on, which needs the runtime running.
    wrenfold::runtime::stop();
    return 0;
}
