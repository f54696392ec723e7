// Streams a large media file through the loopback video server with curl and
// prints the throughput next to nginx serving the same file over loopback
// with sendfile (both fetched by curl), and next to curl reading the file
// directly. The arms take turns, fetch by fetch, and the median of each is
// shown. Pin the run for steadier figures: taskset -c 4-7 wrenfold_video_server_bench
//   wrenfold_video_server_bench [--size-mb N] [--fetches N] [--quick]

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peers.hpp"
#include "config/common_config.hpp"
#include "main/video_server.hpp"
#include "platform/runtime/runtime.hpp"

namespace fs = std::filesystem;

namespace {

// curl's own measure of the download speed in bytes per second.
double curl_speed(const std::string& url) {
    const std::string cmd = "curl -s -o /dev/null -w '%{speed_download}' '" + url + "'";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char buf[64] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    buf[n] = '\0';
    return std::atof(buf);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t size_mb = 200;
    std::size_t fetches = 9;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) size_mb = 8, fetches = 1;
        if (std::strcmp(argv[i], "--size-mb") == 0 && i + 1 < argc) size_mb = std::strtoul(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--fetches") == 0 && i + 1 < argc) fetches = std::strtoul(argv[++i], nullptr, 10);
    }
    if (fetches == 0) return 2;
    const fs::path home = fs::temp_directory_path() / ("wrenfold-video-bench-" + std::to_string(getpid()));
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const fs::path media = wrenfold::config::common_config::CommonConfiguration::media_dir();
    fs::create_directories(media);
    const fs::path file = media / "bench.mp4";
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
        for (std::size_t i = 0; i < size_mb; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const auto port = wrenfold::main::video_server_port();
    if (!port) {
        std::fprintf(stderr, "video server failed to start\n");
        return 1;
    }
    const std::string ours_url = "http://127.0.0.1:" + std::to_string(*port) + "/media/bench.mp4";
    std::vector<double> direct, served, peer;
    {
        const wrenfold::bench::Server nginx = wrenfold::bench::start_nginx(media, home);
        const std::string nginx_url = nginx ? nginx.url("http", "/bench.mp4") : "";
        curl_speed("file://" + file.string());  // the file into the page cache
        // Each round starts at another arm, so that none always follows the same one.
        for (std::size_t r = 0; r < fetches; ++r) {
            for (std::size_t k = 0; k < 3; ++k) {
                switch ((r + k) % 3) {
                    case 0: served.push_back(curl_speed(ours_url)); break;
                    case 1: if (nginx) peer.push_back(curl_speed(nginx_url)); break;
                    case 2: direct.push_back(curl_speed("file://" + file.string())); break;
                }
            }
        }
    }
    const double d = median(direct), s = median(served), p = median(peer);
    std::printf("%zu MB, median of %zu fetches each  video server %.1f MB/s  nginx %.1f MB/s  ratio %.2f (goal >= 0.9)"
                "  (file:// %.1f MB/s, ratio %.2f)\n",
                size_mb, fetches, s / 1e6, p / 1e6, p > 0 ? s / p : 0.0, d / 1e6, d > 0 ? s / d : 0.0);
    wrenfold::runtime::stop();
    fs::remove_all(home);
    return 0;
}
