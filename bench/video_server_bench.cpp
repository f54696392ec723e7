// Streams a large media file through the loopback video server with curl and
// prints the throughput next to nginx serving the same file over loopback
// (both fetched by curl), and next to curl reading the file directly.
//   wrenfold_video_server_bench [--size-mb N] [--quick]

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    std::size_t size_mb = 200;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) size_mb = 8;
        if (std::strcmp(argv[i], "--size-mb") == 0 && i + 1 < argc) size_mb = std::strtoul(argv[++i], nullptr, 10);
    }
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
    const double direct = curl_speed("file://" + file.string());
    const double served = curl_speed("http://127.0.0.1:" + std::to_string(*port) + "/media/bench.mp4");
    double peer = 0;
    {
        const wrenfold::bench::Server nginx = wrenfold::bench::start_nginx(media, home);
        if (nginx) peer = curl_speed(nginx.url("http", "/bench.mp4"));
    }
    std::printf("%zu MB  video server %.1f MB/s  nginx %.1f MB/s  ratio %.2f  (file:// %.1f MB/s, ratio %.2f)\n",
                size_mb, served / 1e6, peer / 1e6, peer > 0 ? served / peer : 0.0, direct / 1e6,
                direct > 0 ? served / direct : 0.0);
    wrenfold::runtime::stop();
    fs::remove_all(home);
    return 0;
}
