// Lists a generated Legacy Launcher game folder the way the instance scan
// does, next to `cat` of every version file once and `stat` of every
// library-mod path in the same run. Prints the ratio.
//   wrenfold_legacy_launcher_bench [--quick]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "timing.hpp"
#include "installation/import/legacy_launcher.hpp"
#include "platform/process/shell.hpp"
#include "platform/runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace ll = wrenfold::installation::import::legacy_launcher;

namespace {

using wrenfold::bench::Clock;
using wrenfold::bench::run_shell;
using wrenfold::bench::seconds_since;

// The paths go into a shell command line in main, so they are quoted before being joined to it.
std::string q(const fs::path& p) {
    return wrenfold::process::shell_quote(p.string());
}

// Makes missing parent folders first, because an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed when the statement ends, before the caller goes on.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// 40 libraries in the shape the launcher writes them, with download blocks.
std::string libraries(const std::string& tag, int mods, const fs::path& libs, std::vector<fs::path>& mod_paths) {
    std::string out = "[";
    for (int i = 0; i < 40; ++i) {
        if (i) out += ",";
        const std::string artifact = tag + "-lib" + std::to_string(i);
        // The first `mods` entries are library mods: with 5, lib0 to lib4 get a jar on disk, while
        // lib5 to lib39 exist in the JSON alone.
        const bool mod = i < mods;
        const std::string group = mod ? "com.example.mods" : "org.example.libs";
        out += R"({"name":")" + group + ":" + artifact + R"(:1.0")";
        if (mod) {
            out += R"(,"type":"mod")";
            const fs::path jar = libs / "com/example/mods" / artifact / "1.0" / (artifact + "-1.0.jar");
            write(jar, "jar");
            mod_paths.push_back(jar);
        }
        // Hits i = 3, 10, 17, 24, 31 and 38. The rules allow the library and then take it back on
        // osx, so on Linux it still applies; with 5 mods, lib3 is a mod that carries rules.
        if (i % 7 == 3) out += R"(,"rules":[{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])";
        out += R"(,"downloads":{"artifact":{"path":")" + group + "/" + artifact + R"(/1.0/x.jar","sha1":")" +
               std::string(40, 'a') + R"(","size":12345,"url":"https://libraries.example/)" + artifact + "\"}}}";
    }
    return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
    const int versions = quick ? 40 : 200;
    const int bases = 10;

    const fs::path home = fs::temp_directory_path() / ("wrenfold-legacy-bench-" + std::to_string(getpid()));
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    const fs::path root = home / ".minecraft";
    const fs::path dir = root / "versions";
    const fs::path libs = root / "libraries";
    write(root / "tlauncher_profiles.json", "{}");
    std::vector<fs::path> mod_paths;
    for (int b = 0; b < bases; ++b) {
        const std::string id = "1.12." + std::to_string(b);
        write(ll::manifest_path(dir, id),
              R"({"id":")" + id + R"(","type":"release","libraries":)" + libraries(id, 0, libs, mod_paths) + "}");
    }
    // Chains of two (modded → base) or three (modded → middle → base), every
    // version folder counted.
    for (int v = 0, total = bases; total < versions; ++v, ++total) {
        const std::string base = "1.12." + std::to_string(v % bases);
        std::string parent = base;
        // The middle folder takes one more place in the count, so it is made only while two places
        // are left. With 40 versions, v runs from 0 to 19: 10 bases, 20 Forge folders and 10
        // middles, exactly 40.
        if (v % 2 && total + 2 <= versions) {
            ++total;
            parent = "Middle " + std::to_string(v);
            write(ll::manifest_path(dir, parent), R"({"inheritsFrom":")" + base + R"(","libraries":[]})");
        }
        const std::string id = "Forge " + std::to_string(v);
        // `jar` names the base even when the parent is a middle version. The tag, such as "v3",
        // differs per v and has no blank, which matters because xargs splits the list of mod paths
        // at blanks.
        write(ll::manifest_path(dir, id), R"({"inheritsFrom":")" + parent + R"(","jar":")" + base +
                                              R"(","libraries":)" + libraries("v" + std::to_string(v), 5, libs, mod_paths) +
                                              "}");
    }
    {
        // The inner scope closes the list before the shell command below reads it.
        std::ofstream list(home / "mods.txt");
        for (const auto& p : mod_paths) list << p.string() << "\n";
    }

    const wrenfold::installation::import::source::DirectorySource<ll::LegacyLauncherLayout> source;
    source.list(root);  // warm the page cache for both sides
    const int rounds = quick ? 2 : 5;
    double peer = 0, ours = 0;
    std::size_t listed = 0;
    for (int r = 0; r < rounds; ++r) {
        peer += run_shell("find " + q(dir) + " -name '*.json' -exec cat {} + > /dev/null && xargs stat < " +
                          q(home / "mods.txt") + " > /dev/null");
        // The clock starts after the shell command has returned, so the peer's time stays out of
        // ours.
        const auto start = Clock::now();
        listed = source.list(root).size();
        ours += seconds_since(start);
    }
    std::printf("Legacy Launcher listing, %zu versions listed, %zu library mods (shared machine)\n", listed,
                mod_paths.size());
    std::printf("  cat + stat           %8.4f s\n", peer / rounds);
    // Both sums cover the same rounds, so their quotient equals the ratio of the two averages.
    std::printf("  list                 %8.4f s  (%.2fx cat + stat)\n", ours / rounds, ours / peer);

    wrenfold::runtime::stop();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing once the figures are printed.
    fs::remove_all(home, ec);
    return 0;
}
