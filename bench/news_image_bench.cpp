// Cached news thumbnails: N images already in the cache, asked for through
// the command table (invoke("get_news_image")), each answer base64-encoded
// into its envelope on the thread that answers, as the window's reply does.
// The page asks for every thumbnail of a list at once; that arm is the row,
// beside one thread reading the same files and encoding them the same way.
// Also shown: the calls one after another (each waited for, so the hand-offs
// to the pool and back are all that is added) and `cat` of the files. The
// arms take turns round by round; medians are shown. The goal is at most 1.5
// times the one-thread read and encode.
//
//   wrenfold_news_image_bench [--images N] [--size BYTES] [--rounds R] [--quick]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/news_repository/news_repository.hpp"
#include "platform/base64/base64.hpp"
#include "platform/paths/read_file.hpp"
#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "ipc/invoke.hpp"
#include "platform/json/codec.hpp"
#include "timing.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The processor time of every thread of this process so far, in ms.
double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// Wall time and, less hostage to the load of a shared machine, processor time.
struct Timed {
    std::vector<double> wall, cpu;
};

template <class F>
void timed(Timed& into, F&& f) {
    const double cpu = cpu_ms();
    const auto start = Clock::now();
    f();
    into.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    into.cpu.push_back(cpu_ms() - cpu);
}

// The answer as the window's reply builds it, {"bytes":"<base64>"}; gives the
// length of the text in it.
std::size_t encode_answer(const std::vector<std::uint8_t>& bytes) {
    constexpr std::string_view head = "{\"bytes\":\"", tail = "\"}";
    return wrenfold::base64::encode_within(head, bytes, tail).size() - head.size() - tail.size();
}

// cat FILES > /dev/null, one process for all of them.
void cat_all(const std::vector<std::string>& files) {
    std::vector<char*> argv{const_cast<char*>("cat")};
    for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t images = 500;
    std::size_t size = 50 * 1000;
    std::size_t rounds = 9;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--images" && i + 1 < argc)
            images = std::stoul(argv[++i]);
        else if (a == "--size" && i + 1 < argc)
            size = std::stoul(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::stoul(argv[++i]);
        else if (a == "--quick")
            rounds = 2;
        else {
            fmt::print(stderr, "usage: wrenfold_news_image_bench [--images N] [--size BYTES] [--rounds R] [--quick]\n");
            return 2;
        }
    }

    // Nothing of the user's is read or written.
    wrenfold::testing::TempDir home("news-image-bench");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    wrenfold::config::common_config::COMMON_CONFIG->lock()->minecraft_settings.default_game_path = home / "game";
    // A closed port: a cache miss would fail, not reach a network.
    wrenfold::config::origins::replace("backend_content", "http://127.0.0.1:9");

    std::vector<std::string> urls, files, args;
    for (std::size_t i = 0; i < images; ++i) {
        const std::string url = fmt::format("http://127.0.0.1:9/uploads/thumb-{}.png", i);
        const auto file = *wrenfold::api::news_repository::news_image_cache_path(url);
        std::string bytes(size, static_cast<char>('a' + i % 26));
        wrenfold::testing::write_file(file, bytes);
        urls.push_back(url);
        files.push_back(file.string());
        args.push_back(wrenfold::json::to_text(std::map<std::string, std::string>{{"url", url}}));
    }

    // Warm the page cache and the runtime before timing either side.
    cat_all(files);
    for (const auto& a : args)
        if (wrenfold::ipc::invoke("get_news_image", a).bytes.size() != size) std::abort();

    const std::size_t text = (size + 2) / 3 * 4;
    std::atomic<std::size_t> encoded{0};  // keeps the encoding from being optimised away
    const auto check = [&](const wrenfold::ipc::Answer& answer) {
        if (answer.kind != wrenfold::ipc::Answer::Kind::Bytes || answer.bytes.size() != size) std::abort();
    };
    const auto invoke_at_once = [&] {
        std::latch left(static_cast<std::ptrdiff_t>(args.size()));
        for (const auto& a : args)
            wrenfold::ipc::invoke_async("get_news_image", a, [&](wrenfold::ipc::Answer answer) {
                check(answer);
                encoded += encode_answer(answer.bytes);
                left.count_down();
            });
        left.wait();
    };
    const auto invoke_in_turn = [&] {
        for (const auto& a : args) {
            const auto answer = wrenfold::ipc::invoke("get_news_image", a);
            check(answer);
            encoded += encode_answer(answer.bytes);
        }
    };
    const auto read_all = [&] {
        for (const auto& f : files) encoded += wrenfold::base64::encode(wrenfold::paths::read_file(f)).size();
    };
    Timed at_once, in_turn, read, cat;
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < 4; ++k) {
            switch ((r + k) % 4) {
                case 0: timed(at_once, invoke_at_once); break;
                case 1: timed(in_turn, invoke_in_turn); break;
                case 2: timed(read, read_all); break;
                case 3: timed(cat, [&] { cat_all(files); }); break;
            }
        }
    }
    if (encoded != 3 * rounds * images * text) std::abort();
    using wrenfold::bench::median;
    const double a = median(at_once.wall), t = median(in_turn.wall), rd = median(read.wall), c = median(cat.wall);
    const auto per_image = [&](double ms) { return ms * 1000 / static_cast<double>(images); };
    const auto row = [&](std::string_view what, const Timed& arm) {
        const double wall = median(arm.wall), cpu = median(arm.cpu);
        fmt::print("  {:<46} {:8.2f} ms  ({:6.1f} µs per image, processor {:6.1f} µs)\n", what, wall,
                   per_image(wall), per_image(cpu));
    };

    fmt::print("news_image: {} cached images of {} bytes, median of {} rounds (shared machine)\n", images, size,
               rounds);
    row("get_news_image, all at once as the page asks:", at_once);
    row("get_news_image, one after another:", in_turn);
    row("read + base64 in one thread:", read);
    fmt::print("  {:<46} {:8.2f} ms\n", "cat of the same files:", c);
    fmt::print("  ratio all at once / (read + base64): {:.2f} (goal <= 1.5)\n", a / rd);
    fmt::print("  ratio one after another / (read + base64): {:.2f}   all at once / cat: {:.2f}\n", t / rd, a / c);
    return 0;
}
