// Lists a generated Prism Launcher root the way "scan_launcher_instances"
// does, next to `find` over the same instance folders to depth 3 and `cat`
// of every file the listing reads, in the same run. Prints the ratio.
//   wrenfold_mmc_scan_bench [--quick]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "timing.hpp"
#include "installation/import/registry.hpp"
#include "platform/process/shell.hpp"
#include "platform/runtime/runtime.hpp"

namespace fs = std::filesystem;

namespace {

using wrenfold::bench::Clock;
using wrenfold::bench::run_shell;
using wrenfold::bench::seconds_since;

std::string q(const fs::path& p) {
    return wrenfold::process::shell_quote(p.string());
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

const std::string kPack = R"({"formatVersion":1,"components":[
    {"uid":"org.lwjgl3","cachedVersion":"3.3.1","dependencyOnly":true},
    {"uid":"net.minecraft","cachedVersion":"1.20.1","important":true},
    {"uid":"net.fabricmc.intermediary","cachedVersion":"1.20.1","dependencyOnly":true},
    {"uid":"net.fabricmc.fabric-loader","cachedVersion":"0.15.7"},
    {"uid":"org.example.extra","cachedVersion":"1.0"},
    {"uid":"com.azul.java","cachedVersion":"17.0.9"}]})";

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
    const int instances = quick ? 40 : 300;

    const fs::path home = fs::temp_directory_path() / ("wrenfold-mmc-bench-" + std::to_string(getpid()));
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    const fs::path root = home / ".local" / "share" / "PrismLauncher";
    const std::string icon(20 * 1024, 'i');
    fs::create_directories(root);
    {
        std::ofstream read_list(home / "read.txt");
        for (int n = 0; n < instances; ++n) {
            const std::string id = "Instance " + std::to_string(n);
            const fs::path dir = root / "instances" / id;
            write(dir / "instance.cfg", "[General]\nConfigVersion=1.2\nname=" + id + "\niconKey=icon" +
                                            std::to_string(n) +
                                            "\nInstanceType=OneSix\nOverrideMemory=true\nMaxMemAlloc=4096\n"
                                            "totalTimePlayed=12345\nlastLaunchTime=1700000000000\nnotes=\n");
            write(dir / "mmc-pack.json", kPack);
            write(root / "icons" / ("icon" + std::to_string(n) + ".png"), icon);
            const fs::path game = dir / ".minecraft";
            for (int m = 0; m < 150; ++m) write(game / "mods" / ("mod" + std::to_string(m) + ".jar"), "jar");
            for (int p = 0; p < 10; ++p) write(game / "resourcepacks" / ("pack" + std::to_string(p) + ".zip"), "zip");
            for (int w = 0; w < 20; ++w) write(game / "saves" / ("world" + std::to_string(w)) / "level.dat", "nbt");
            read_list << (dir / "instance.cfg").string() << "\n"
                      << (dir / "mmc-pack.json").string() << "\n"
                      << (root / "icons" / ("icon" + std::to_string(n) + ".png")).string() << "\n";
        }
    }

    const auto& source = wrenfold::installation::import::registry::PRISM;
    source.list(root);  // warm the page cache for both sides
    const int rounds = quick ? 2 : 5;
    double peer = 0, ours = 0;
    std::size_t listed = 0;
    for (int r = 0; r < rounds; ++r) {
        peer += run_shell("find " + q(root / "instances") + " -mindepth 1 -maxdepth 4 > /dev/null && tr '\\n' '\\0' < " +
                          q(home / "read.txt") + " | xargs -0 cat > /dev/null");
        const auto start = Clock::now();
        listed = source.list(root).size();
        ours += seconds_since(start);
    }
    std::printf("Prism listing, %zu instances listed (shared machine)\n", listed);
    std::printf("  find + cat           %8.4f s\n", peer / rounds);
    std::printf("  list                 %8.4f s  (%.2fx find + cat)\n", ours / rounds, ours / peer);

    wrenfold::runtime::stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
