// The skins' two hot paths next to their floors, measured in the same run:
//   heads   render_head of 64×64 skins at size 64, next to stb alone decoding
//           each skin and encoding a 64×64 picture (goal: at most 1.2×);
//   library get_saved_skins over 500 entries, 250 with capes, next to
//           nlohmann reading the same index plus a stat of each cape path
//           (goal: at most 1.5×).
//
//   wrenfold_skins_bench [--renders N] [--lists N] [--quick]

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stb/stb_image_write.h>

#include "api/skin/head.hpp"
#include "ipc/invoke.hpp"
#include "platform/image/encode.hpp"
#include "platform/json/indent.hpp"
#include "platform/uuid.hpp"
#include "profile/skin_library/skin_library.hpp"
#include "support/image/png_fixture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace wrenfold;

namespace {

// Builds n encoded pictures. The shift of 13 per picture keeps the 16 used here distinct: picture
// 0 starts with bytes 0, 7, 14, 21 and picture 1 with 13, 20, 27, 34. Values wrap at 256.
std::vector<std::string> skins(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        image::Rgba p{64, 64, std::vector<std::uint8_t>(64 * 64 * 4)};
        for (std::size_t j = 0; j < p.pixels.size(); ++j) p.pixels[j] = static_cast<std::uint8_t>(j * 7 + i * 13);
        const auto png = image::encode_png(p);
        out.emplace_back(png.begin(), png.end());
    }
    return out;
}

// Output callback for stb's PNG writer. The context is the std::string to fill; appending keeps
// earlier data if the writer delivers its output in pieces.
void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<char*>(data), static_cast<std::size_t>(size));
}

template <class F>
double seconds(F&& f) {
    // A steady clock can't jump when the system time is set during a run.
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes total seconds for n operations on each side: 0.05 s over 1000 prints as 50.00 us/op. The
// goal is only printed; missing it changes nothing in the exit status.
void report(const char* what, std::size_t n, double ours, double peer, double goal) {
    std::printf("%-8s %6zu ops  ours %8.2f us/op  peer %8.2f us/op  ratio %.2f (goal <= %.1f)\n", what, n,
                ours / static_cast<double>(n) * 1e6, peer / static_cast<double>(n) * 1e6, ours / peer, goal);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t renders = 1000, lists = 200;
    // Arguments apply in order, so the later one wins: "--quick --renders 500" gives 500 renders
    // and 5 lists, the reverse order 50 renders.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") renders = 50, lists = 5;
        if (a == "--renders" && i + 1 < argc) renders = std::strtoull(argv[++i], nullptr, 10);
        if (a == "--lists" && i + 1 < argc) lists = std::strtoull(argv[++i], nullptr, 10);
    }
    testing::TempDir home("skins-bench");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

    // Encoded before the clocks start, so making the inputs counts for neither side.
    const auto inputs = skins(16);
    // Collects something from each result, so that the compiler can't drop the measured work as
    // unused.
    std::size_t sink = 0;
    const double ours = seconds([&] {
        // Both sides walk the inputs in the same cycle: 1000 renders are 62 full turns of 16 and 8
        // more.
        for (std::size_t i = 0; i < renders; ++i) sink += api::skin::render_head(inputs[i % inputs.size()], 64).size();
    });
    const double peer = seconds([&] {
        for (std::size_t i = 0; i < renders; ++i) {
            const auto& s = inputs[i % inputs.size()];
            const auto px = testing::image::stb_rgba(s);
            std::string out;
            // The last argument is the row stride: 64 pixels of 4 bytes, 256 in all.
            stbi_write_png_to_func(&append, &out, 64, 64, 4, px->pixels.data(), 64 * 4);
            sink += out.size();
        }
    });
    report("heads", renders, ours, peer, 1.2);

    // A library of 500 entries, every other one with a cape.
    const fs::path dir = home / "data" / ".minecraft" / "launcher_skins";
    fs::create_directories(dir);
    std::vector<profile::skin_library::SavedSkin> entries;
    for (int i = 0; i < 500; ++i) {
        // Every third entry, from 0 on, is slim: 167 of the 500. The Cyrillic names put multi-byte
        // UTF-8 into the index that both sides read.
        entries.push_back({Uuid::random().to_string(), fmt::format("Скин {}", i), i % 3 ? "classic" : "slim", false});
        // The name must match the path the peer builds from the id below. The content is no real
        // PNG; the peer only asks whether the file is there.
        if (i % 2 == 0) testing::write_file(dir / (entries.back().id + ".cape.png"), "cape");
    }
    testing::write_file(dir / "index.json", json::to_indented_text(entries));
    ipc::invoke("get_saved_skins");  // warm: settings and runtime
    const double list_ours = seconds([&] {
        for (std::size_t i = 0; i < lists; ++i) sink += ipc::invoke("get_saved_skins").json.size();
    });
    const double list_peer = seconds([&] {
        for (std::size_t i = 0; i < lists; ++i) {
            // Read and parsed anew on each pass, so the peer carries nothing over from the one
            // before.
            const auto doc = nlohmann::json::parse(testing::read_file(dir / "index.json"));
            for (const auto& e : doc) {
                struct stat st {};
                // Adds 1 for each cape found, 250 a pass.
                sink += ::stat((dir / (e["id"].get<std::string>() + ".cape.png")).c_str(), &st) == 0;
            }
        }
    });
    report("library", lists, list_ours, list_peer, 1.5);
    // Exits with 0 once any work left a trace in sink, and with 1 if nothing did.
    return sink == 0;
}
