// Cached news thumbnails: N images already in the cache, each asked for
// through the command table (invoke("get_news_image")) and base64-encoded as
// the answer line carries it, next to one thread reading the same files and
// encoding them the same way, and next to `cat` of the files. The arms take
// turns round by round; medians are shown. The goal is at most 1.5 times the
// one-thread read and encode.
//
//   wrenfold_news_image_bench [--images N] [--size BYTES] [--rounds R] [--quick]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/news_repository/news_repository.hpp"
#include "platform/base64/base64.hpp"
#include "platform/paths/read_file.hpp"
#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "ipc/invoke.hpp"
#include "platform/json/codec.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double time_ms(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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

    std::size_t encoded = 0;  // keeps the encoding from being optimised away
    const auto invoke_all = [&] {
        for (const auto& a : args) {
            const auto answer = wrenfold::ipc::invoke("get_news_image", a);
            if (answer.kind != wrenfold::ipc::Answer::Kind::Bytes || answer.bytes.size() != size) std::abort();
            encoded += wrenfold::base64::encode(answer.bytes).size();
        }
    };
    const auto read_all = [&] {
        for (const auto& f : files) encoded += wrenfold::base64::encode(wrenfold::paths::read_file(f)).size();
    };
    std::vector<double> invoked, read, cat;
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < 3; ++k) {
            switch ((r + k) % 3) {
                case 0: invoked.push_back(time_ms(invoke_all)); break;
                case 1: read.push_back(time_ms(read_all)); break;
                case 2: cat.push_back(time_ms([&] { cat_all(files); })); break;
            }
        }
    }
    if (encoded != 2 * rounds * images * ((size + 2) / 3 * 4)) std::abort();
    const double i = median(invoked), rd = median(read), c = median(cat);

    fmt::print("news_image: {} cached images of {} bytes, median of {} rounds (shared machine)\n", images, size,
               rounds);
    fmt::print("  invoke(get_news_image) + base64, one after another: {:8.2f} ms  ({:.1f} µs per image)\n", i,
               i * 1000 / static_cast<double>(images));
    fmt::print("  read + base64 in one thread:                        {:8.2f} ms\n", rd);
    fmt::print("  cat of the same files:                              {:8.2f} ms\n", c);
    fmt::print("  ratio invoke / (read + base64): {:.2f} (goal <= 1.5)   invoke / cat: {:.2f}\n", i / rd, i / c);
    return 0;
}
