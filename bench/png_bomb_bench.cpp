// Peak memory of reading a PNG bomb: a 64×64 picture whose image data
// inflate to N MiB of zeros (2 GiB in a 2 MB file by default), each arm in
// a fresh child whose peak resident memory (VmHWM) is reset before it reads:
//   ours    image::decode, as skins, heads and capes are read;
//   stb     stb_image reading the same file, the peer that inflates it whole;
//   skin    image::decode of an ordinary 64×64 skin and of the same file
//           cut short (refused, as the bomb is), the floor.
// The goal for ours: no more than the floor plus the picture and
// kPngWorkingBytes.
//
//   wrenfold_png_bomb_bench [--inflate-mib N] [--quick]

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "platform/image/decode.hpp"
#include "platform/image/encode.hpp"
#include "support/image/png_fixture.hpp"

using namespace wrenfold;

namespace {

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::strtol(line.c_str() + std::string_view(key).size(), nullptr, 10);
    return -1;
}

struct Peak {
    double growth_mib = 0;
    double hwm_mib = 0;
    std::string outcome;
};

// Runs `arm` in a child and reports its peak above where it started.
Peak in_child(const std::function<std::string()>& arm) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
        const long before = status_kib("VmRSS:");
        const std::string outcome = arm();
        const long hwm = status_kib("VmHWM:");
        const std::string line = std::to_string(before) + " " + std::to_string(hwm) + " " + outcome;
        if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Peak p;
    char* end = nullptr;
    const long before = std::strtol(text.c_str(), &end, 10);
    const long hwm = std::strtol(end, &end, 10);
    p.growth_mib = static_cast<double>(hwm - before) / 1024.0;
    p.hwm_mib = static_cast<double>(hwm) / 1024.0;
    p.outcome = *end ? std::string(end + 1) : "no answer";
    return p;
}

std::string ours(const std::string& png) {
    try {
        const auto picture =
            image::decode(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
        return "decoded " + std::to_string(picture.width) + "x" + std::to_string(picture.height);
    } catch (const std::exception& e) {
        return std::string("refused: ") + e.what();
    }
}

void report(const char* arm, const Peak& p) {
    std::printf("%-5s peak +%8.1f MiB (VmHWM %8.1f MiB)  %s\n", arm, p.growth_mib, p.hwm_mib, p.outcome.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long mib = 2048;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") mib = 256;
        if (a == "--inflate-mib" && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
    }
    const std::string bomb = testing::image::png_bomb(64, 64, mib << 20);
    image::Rgba sheet{64, 64, std::vector<std::uint8_t>(64 * 64 * 4)};
    for (std::size_t i = 0; i < sheet.pixels.size(); ++i) sheet.pixels[i] = static_cast<std::uint8_t>(i * 7);
    const auto encoded = image::encode_png(sheet);
    const std::string skin(encoded.begin(), encoded.end());
    std::printf("bomb: 64x64, %llu MiB of image data in a %.2f MB file\n", mib, static_cast<double>(bomb.size()) / 1e6);

    const std::string cut = skin.substr(0, skin.size() / 2);
    const Peak floor = in_child([&] { return ours(skin) + "; " + ours(cut); });
    const Peak mine = in_child([&] { return ours(bomb); });
    const Peak peer = in_child([&] {
        const auto picture = testing::image::stb_rgba(bomb);
        return std::string(picture ? "decoded" : "refused");
    });
    report("skin", floor);
    report("ours", mine);
    report("stb", peer);
    const double goal = floor.growth_mib + static_cast<double>(64 * 64 * 4 + image::kPngWorkingBytes) / (1 << 20);
    std::printf("goal: ours <= skin + pixels + kPngWorkingBytes = %.2f MiB: %s\n", goal,
                mine.growth_mib <= goal ? "met" : "NOT MET");
    return 0;
}
