// The file work before a Forge installer runs, on a generated installer of
// real shape (about 10 MB, 2,000 entries, half of them under maven/): the
// edited installer copy next to `cp` of the same file, and the extraction of
// maven/ next to `unzip` of the same entries. Prints the ratios.
//   wrenfold_forge_installer_bench [--quick]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "timing.hpp"
#include "game/downloader/modloader/forge_installer.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/unique_fd.hpp"
#include "platform/zip/writer.hpp"

namespace fs = std::filesystem;
namespace fd = wrenfold::game::downloader::modloader::forge_downloader;
using wrenfold::bench::Clock;
using wrenfold::bench::run_shell;
using wrenfold::bench::seconds_since;

namespace {

// Class-file-like content: half repetitive, half random, so it deflates about as a jar does.
std::string content(std::mt19937& rng, std::size_t size) {
    // The zero fill only sizes the string; the loop below overwrites every byte.
    std::string s(size, '\0');
    // Runs of 64 bytes alternate. At i = 70, 70 / 64 is 1, odd, so the byte is random; at i = 130
    // the quotient is 2, even, and 130 % 13 is 0, giving 'c'. The text has 13 characters, so the
    // index never reaches its terminator.
    for (std::size_t i = 0; i < size; ++i) s[i] = (i / 64) % 2 ? static_cast<char>(rng() & 0xFF) : "constant_pool"[i % 13];
    return s;
}

void generate(const fs::path& path, int entries, std::size_t total) {
    // A fixed seed gives the same bytes on every run, so figures from separate runs stay
    // comparable.
    std::mt19937 rng(7);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    wrenfold::UniqueFd out(fd);
    wrenfold::zip::Writer w(out.get());
    w.add_file("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\nMain-Class: net.minecraftforge.installer.SimpleInstaller\n");
    w.add_file("install_profile.json",
               R"({"version":"1.20.1-forge-47.2.0","libraries":[{"name":"x","downloads":{"artifact":{"url":"","path":"x.jar"}}}]})");
    // Size before compression: 20,000,000 over 2,000 entries is 10,000 bytes each. The division
    // drops any remainder, and entries must not be zero.
    const std::size_t each = total / static_cast<std::size_t>(entries);
    for (int i = 0; i < entries; ++i) {
        // Odd numbers go under maven/, which makes 1,000 of 2,000. With the two metadata files
        // above, that is the 2002 main prints as a literal, so change them together.
        const std::string name = i % 2 ? fmt::format("maven/net/minecraftforge/lib{}/1.0/lib{}-1.0.jar", i, i)
                                       : fmt::format("net/minecraftforge/installer/C{}.class", i);
        w.add_file(name, content(rng, each));
    }
    w.finish();
}

// f returns its own time, so setup inside it can stay unmeasured. runs must be at least 1; 9 runs
// pick index 4, and an even count picks the upper of the two middle values.
template <class F>
double median_of(int runs, F f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(f());
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
    const int runs = quick ? 3 : 9;
    // The process id keeps simultaneous runs out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("wrenfold-forge-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path installer = dir / "forge-installer.jar";
    generate(installer, 2000, 20'000'000);
    std::printf("installer: %.1f MB, 2002 entries (shared machine: figures are indicative)\n",
                static_cast<double>(fs::file_size(installer)) / 1e6);

    const fs::path copy = dir / "copy.jar";
    const double modify = median_of(runs, [&] {
        const auto start = Clock::now();
        wrenfold::UniqueFd in(::open(installer.c_str(), O_RDONLY | O_CLOEXEC));
        // Truncating makes each run write from an empty file. Both opens are timed, but the closes
        // happen after the return value is computed.
        wrenfold::UniqueFd out(::open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        fd::modify_installer(in.get(), out.get(), "1.20.1-forge-47.2.0");
        return seconds_since(start);
    });
    const double cp = median_of(runs, [&] {
        // The flush by sync counts towards cp's time.
        return run_shell(fmt::format("cp '{}' '{}' && sync '{}'", installer.string(), (dir / "cp.jar").string(),
                                     (dir / "cp.jar").string()));
    });
    std::printf("installer copy: %.1f ms, cp: %.1f ms, ratio %.2f (goal: at most 2)\n", modify * 1e3, cp * 1e3,
                modify / cp);

    const double extract = median_of(runs, [&] {
        // Removed before the clock starts, so each run extracts into a fresh directory and the
        // deletion is not timed.
        wrenfold::paths::remove_tree(dir / "libraries");
        const auto start = Clock::now();
        fd::collect_installer_libraries(installer, dir / "libraries");
        return seconds_since(start);
    });
    const double unzip = median_of(runs, [&] {
        wrenfold::paths::remove_tree(dir / "unzipped");
        // The quotes keep the shell from expanding the pattern; unzip matches it itself, and its *
        // also crosses slashes, so nested jars are included.
        return run_shell(fmt::format("unzip -qq -o '{}' 'maven/*' -d '{}'", installer.string(), (dir / "unzipped").string()));
    });
    // Below 1 means faster than unzip. The goal is only printed: missing it does not change the
    // exit status.
    std::printf("maven/ extraction: %.1f ms, unzip: %.1f ms, ratio %.2f (goal: at most 1.2)\n", extract * 1e3,
                unzip * 1e3, extract / unzip);
    wrenfold::paths::remove_tree(dir);
    return 0;
}
