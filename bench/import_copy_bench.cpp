// Brings a generated game folder into a new one the way an instance import
// does, with resource linking off and on, next to `cp -a` of the same
// folders; and the moving import next to `mv`. Every arm starts after a
// sync(2), so that none pays for the dirty pages another left behind; the
// order of the arms turns round by round, and the medians are printed with
// their ratios. The import as a whole (common::install: its record, the
// copy, and whatever it makes durable before it lists the installation) and
// the body of add_mod_files (add_content_files of the mods' jars) are timed
// too, each beside its peer plain and with `sync -f` of the peer's target.
//   wrenfold_import_copy_bench [--rounds N] [--prism] [--quick]
//   (--prism: 2,000 jars of 250 KB and 8,000 small files instead of 300 of 5 MB and 20,000)

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "timing.hpp"
#include "config/common_config.hpp"
#include "installation/content_cache.hpp"
#include "installation/import/common.hpp"
#include "installation/registry.hpp"
#include "platform/runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace common = wrenfold::installation::import::common;

namespace {

using wrenfold::bench::Clock;
using wrenfold::bench::run_shell;
using wrenfold::bench::median;
using wrenfold::bench::seconds_since;

std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

void set_linking(bool on) {
    auto s = wrenfold::config::common_config::COMMON_CONFIG->lock();
    s->link_resources = on;
}

// Writes back what earlier work left dirty, so that an arm measures itself.
void settle() {
    ::sync();
}

double timed_copy(const fs::path& from, const fs::path& to, bool move) {
    fs::create_directories(to);
    settle();
    const auto start = Clock::now();
    const auto missing = common::copy_game_files_scoped(from, to, move, false);
    const double t = seconds_since(start);
    if (missing.count != 0) std::fprintf(stderr, "%u file(s) missing\n", missing.count);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, prism = false;
    std::size_t rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--prism") == 0) prism = true;
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::strtoul(argv[++i], nullptr, 10);
    }
    if (quick) rounds = 1;
    if (rounds == 0) return 2;
    // --prism: the shape of a Prism instance of 10,000 files, 2,000 of them jars.
    const int mods = quick ? 30 : prism ? 2'000 : 300;
    const std::size_t mod_size = quick ? 1'000'000 : prism ? 250'000 : 5'000'000;  // 300 mods: 1.5 GB
    const int small_files = quick ? 2'000 : prism ? 8'000 : 20'000;                 // half in "saves", half in "config"

    const fs::path home = fs::temp_directory_path() / ("wrenfold-import-bench-" + std::to_string(getpid()));
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const fs::path source = home / "source";
    std::mt19937_64 random(7);
    std::string bytes(mod_size, '\0');
    fs::create_directories(source / "mods");
    for (int i = 0; i < mods; ++i) {
        for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
            const auto v = random();
            std::memcpy(bytes.data() + k, &v, 8);
        }
        std::ofstream(source / "mods" / ("mod-" + std::to_string(i) + ".jar"), std::ios::binary) << bytes;
    }
    const std::string small(2'000, 'x');
    for (int i = 0; i < small_files; ++i) {
        const fs::path dir = i % 2 ? source / "saves" / ("World" + std::to_string(i % 10)) / "region"
                                   : source / "config" / ("mod" + std::to_string(i % 50));
        fs::create_directories(dir);
        std::ofstream(dir / ("f" + std::to_string(i) + ".dat"), std::ios::binary) << small;
    }
    std::ofstream(source / "options.txt") << "fov:90\n";

    const std::string folders = q(source / "mods") + " " + q(source / "saves") + " " + q(source / "config") + " " +
                                q(source / "options.txt");
    wrenfold::installation::initialize_registry();
    std::vector<fs::path> jars;
    for (int i = 0; i < mods; ++i) jars.push_back(source / "mods" / ("mod-" + std::to_string(i) + ".jar"));
    std::string jar_args;
    for (const auto& j : jars) jar_args += q(j) + " ";
    std::vector<std::string> jar_paths;
    for (const auto& j : jars) jar_paths.push_back(j.string());
    std::vector<double> cp, plain, linked, mv, moved;
    std::vector<double> cp_synced, imported, cp_jars, cp_jars_synced, added;
    for (std::size_t r = 0; r < rounds; ++r) {
        // A folder of installations, and so a resource store, of the round's
        // own: the linked arm always stores new blobs.
        const fs::path installs = home / ("installations-" + std::to_string(r));
        {
            auto s = wrenfold::config::common_config::COMMON_CONFIG->lock();
            s->minecraft_settings.default_installations_path = installs;
        }
        // Two copies of the source, one moved with mv, one by the import.
        for (const char* name : {"mv-src", "import-src"}) run_shell("cp -a " + q(source) + " " + q(home / name));
        fs::create_directories(home / "mv-dst");
        fs::create_directories(home / "peer");
        fs::create_directories(home / "peer-synced");
        fs::create_directories(home / "peer-jars");
        fs::create_directories(home / "peer-jars-synced");
        const fs::path m = home / "mv-src";
        const std::vector<std::function<void()>> arms = {
            [&] {
                settle();
                cp.push_back(run_shell("cp -a " + folders + " " + q(home / "peer")));
            },
            [&] {
                set_linking(false);
                plain.push_back(timed_copy(source, installs / "plain", false));
            },
            [&] {
                set_linking(true);
                linked.push_back(timed_copy(source, installs / "linked", false));
            },
            [&] {
                settle();
                mv.push_back(run_shell("mv " + q(m / "mods") + " " + q(m / "saves") + " " + q(m / "config") + " " +
                                       q(m / "options.txt") + " " + q(home / "mv-dst")));
            },
            [&] {
                set_linking(true);
                moved.push_back(timed_copy(home / "import-src", installs / "moved", true));
            },
            [&] {
                settle();
                cp_synced.push_back(run_shell("cp -a " + folders + " " + q(home / "peer-synced") + " && sync -f " +
                                              q(home / "peer-synced")));
            },
            [&] {
                set_linking(false);
                settle();
                const auto start = Clock::now();
                (void)common::install(wrenfold::installation::Installation::make("Import " + std::to_string(r), "1.21"),
                                      source, {}, false);
                imported.push_back(seconds_since(start));
            },
            [&] {
                settle();
                cp_jars.push_back(run_shell("cp " + jar_args + q(home / "peer-jars")));
            },
            [&] {
                settle();
                cp_jars_synced.push_back(run_shell("cp " + jar_args + q(home / "peer-jars-synced") + " && sync -f " +
                                                   q(home / "peer-jars-synced")));
            },
            [&] {
                set_linking(false);
                const fs::path to = installs / "added" / "mods";
                fs::create_directories(to);
                settle();
                const auto start = Clock::now();
                wrenfold::installation::content_cache::add_content_files(to, jar_paths);
                added.push_back(seconds_since(start));
            },
        };
        for (std::size_t k = 0; k < arms.size(); ++k) arms[(r + k) % arms.size()]();
        for (const fs::path& p : {home / "peer", home / "mv-src", home / "mv-dst", home / "import-src", installs,
                                  home / "peer-synced", home / "peer-jars", home / "peer-jars-synced"})
            fs::remove_all(p);
    }

    std::printf("copy_game_files_scoped, %d mods of %zu bytes and %d small files, median of %zu rounds (shared machine)\n",
                mods, mod_size, small_files, rounds);
    std::printf("  cp -a                 %8.3f s\n", median(cp));
    std::printf("  linking off           %8.3f s  (%.2fx cp -a)\n", median(plain), median(plain) / median(cp));
    std::printf("  linking on (new blobs)%8.3f s  (%.2fx cp -a)\n", median(linked), median(linked) / median(cp));
    std::printf("  mv                    %8.3f s\n", median(mv));
    std::printf("  move_files            %8.3f s  (%.2fx mv)\n", median(moved), median(moved) / median(mv));
    std::printf("  cp -a + sync -f       %8.3f s\n", median(cp_synced));
    std::printf("  import, linking off   %8.3f s  (%.2fx cp -a, %.2fx cp -a + sync -f)\n", median(imported),
                median(imported) / median(cp), median(imported) / median(cp_synced));
    std::printf("add_content_files (add_mod_files) of the %d mods, linking off\n", mods);
    std::printf("  cp                    %8.3f s\n", median(cp_jars));
    std::printf("  cp + sync -f          %8.3f s\n", median(cp_jars_synced));
    std::printf("  add_content_files     %8.3f s  (%.2fx cp, %.2fx cp + sync -f)\n", median(added),
                median(added) / median(cp_jars), median(added) / median(cp_jars_synced));

    wrenfold::runtime::stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
