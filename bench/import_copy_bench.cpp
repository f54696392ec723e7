// Brings a generated game folder into a new one the way an instance import
// does, with resource linking off and on, next to `cp -a` of the same
// folders; and the moving import next to `mv`. Prints the ratios.
//   wrenfold_import_copy_bench [--quick]

#include <unistd.h>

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
#include "installation/import/common.hpp"
#include "platform/runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace common = wrenfold::installation::import::common;

namespace {

using wrenfold::bench::Clock;
using wrenfold::bench::run_shell;
using wrenfold::bench::seconds_since;

std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

void set_linking(bool on) {
    auto s = wrenfold::config::common_config::COMMON_CONFIG->lock();
    s->link_resources = on;
}

double timed_copy(const fs::path& from, const fs::path& to, bool move) {
    fs::create_directories(to);
    const auto start = Clock::now();
    const auto missing = common::copy_game_files_scoped(from, to, move, false);
    const double t = seconds_since(start);
    if (missing != 0) std::fprintf(stderr, "%u file(s) missing\n", missing);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
    const int mods = quick ? 30 : 300;
    const std::size_t mod_size = quick ? 1'000'000 : 5'000'000;  // 300 mods: 1.5 GB
    const int small_files = quick ? 2'000 : 20'000;              // half in "saves", half in "config"

    const fs::path home = fs::temp_directory_path() / ("wrenfold-import-bench-" + std::to_string(getpid()));
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const fs::path installs = home / "installations";
    {
        auto s = wrenfold::config::common_config::COMMON_CONFIG->lock();
        s->minecraft_settings.default_installations_path = installs;
    }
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
    fs::create_directories(home / "peer");
    const double cp = run_shell("cp -a " + folders + " " + q(home / "peer"));
    fs::remove_all(home / "peer");

    set_linking(false);
    const double plain = timed_copy(source, installs / "plain", false);
    set_linking(true);
    const double linked = timed_copy(source, installs / "linked", false);

    // Moving: two copies of the source, one moved with mv, one by the import.
    for (const char* name : {"mv-src", "import-src"}) run_shell("cp -a " + q(source) + " " + q(home / name));
    fs::create_directories(home / "mv-dst");
    const fs::path m = home / "mv-src";
    const double mv = run_shell("mv " + q(m / "mods") + " " + q(m / "saves") + " " + q(m / "config") + " " +
                                q(m / "options.txt") + " " + q(home / "mv-dst"));
    const double moved = timed_copy(home / "import-src", installs / "moved", true);

    std::printf("copy_game_files_scoped, %d mods of %zu bytes and %d small files (shared machine)\n", mods, mod_size,
                small_files);
    std::printf("  cp -a                 %8.3f s\n", cp);
    std::printf("  linking off           %8.3f s  (%.2fx cp -a)\n", plain, plain / cp);
    std::printf("  linking on (new blobs)%8.3f s  (%.2fx cp -a)\n", linked, linked / cp);
    std::printf("  mv                    %8.3f s\n", mv);
    std::printf("  move_files            %8.3f s  (%.2fx mv)\n", moved, moved / mv);

    wrenfold::runtime::stop();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
