#pragma once

// The peers the benchmarks measure against: nginx (HTTP/1.1), nghttpd
// (HTTP/2 over TLS) and a plain Node.js file server serving a folder on a
// loopback port, curl fetching from them, and the npm peers of bench/node
// (installed by scripts/bench.sh). Each server runs as a child process for
// as long as its handle.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/http/socket.hpp"

extern char** environ;

namespace wrenfold::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline bool found(const char* program) {
    return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

inline std::uint16_t free_port() {
    auto [fd, port] = wrenfold::testing::http::socket::listen_on("127.0.0.1");
    ::close(fd);
    return port;
}

inline bool wait_for_port(std::uint16_t port) {
    for (int i = 0; i < 250; ++i) {
        const int fd = wrenfold::testing::http::socket::connect_to("127.0.0.1", port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A server process; stopped when the handle goes.
class Server {
  public:
    Server() = default;
    Server(Server&& o) noexcept
        : pid_(std::exchange(o.pid_, 0)), port_(o.port_), cert_(std::move(o.cert_)) {}
    Server& operator=(Server&&) = delete;
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    explicit operator bool() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }
    // The throw-away certificate of a TLS server.
    const fs::path& cert() const { return cert_; }
    std::string url(std::string_view scheme, std::string_view path) const {
        return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
    }

    static Server spawn(std::vector<std::string> args, std::uint16_t port, fs::path cert = {}) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Server s;
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return s;
        s.pid_ = pid;
        s.port_ = port;
        s.cert_ = std::move(cert);
        if (!wait_for_port(port)) {
            fmt::print(stderr, "{} did not start listening\n", args[0]);
            return Server();
        }
        return s;
    }

  private:
    pid_t pid_ = 0;
    std::uint16_t port_ = 0;
    fs::path cert_;
};

// nginx serving `root` over plain HTTP/1.1, its files kept in `dir`.
inline Server start_nginx(const fs::path& root, const fs::path& dir) {
    if (!found("nginx") && !fs::exists("/usr/sbin/nginx")) {
        fmt::print("nginx skipped: needs nginx (Debian package nginx-light)\n");
        return Server();
    }
    const fs::path prefix = dir / "nginx";
    fs::create_directories(prefix / "tmp");
    const std::uint16_t port = free_port();
    const fs::path conf = prefix / "nginx.conf";
    std::ofstream(conf) << fmt::format(
        "daemon off; master_process off; worker_processes 1; pid {0}/nginx.pid;\n"
        "error_log {0}/error.log;\n"
        "events {{ worker_connections 256; }}\n"
        "http {{ access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;\n"
        "  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
        "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
        "  types {{ video/mp4 mp4; }} default_type application/octet-stream;\n"
        "  server {{ listen 127.0.0.1:{1}; root {2}; location / {{ }} }} }}\n",
        prefix.string(), port, root.string());
    const std::string program = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    return Server::spawn({program, "-p", prefix.string(), "-c", conf.string(), "-e",
                          (prefix / "error.log").string()},
                         port);
}

// nghttpd serving `root` over HTTP/2 with a fresh self-signed certificate.
inline Server start_nghttpd(const fs::path& root, const fs::path& dir) {
    if (!found("nghttpd") || !found("openssl")) {
        fmt::print("HTTP/2 skipped: needs nghttpd (Debian package nghttp2-server) and openssl\n");
        return Server();
    }
    const fs::path key = dir / "key.pem", cert = dir / "cert.pem";
    const std::string make_cert = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
        "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' >/dev/null 2>&1",
        key.string(), cert.string());
    if (std::system(make_cert.c_str()) != 0) {
        fmt::print("HTTP/2 skipped: could not make a test certificate\n");
        return Server();
    }
    const std::uint16_t port = free_port();
    return Server::spawn({"nghttpd", "-d", root.string(), std::to_string(port), key.string(), cert.string()},
                         port, cert);
}

// The folder of the npm peers (bench/node) when its packages are installed.
inline std::optional<fs::path> node_peers() {
    const fs::path dir = WRENFOLD_BENCH_NODE_DIR;
    if (!found("node") || !fs::exists(dir / "node_modules")) return std::nullopt;
    return dir;
}

// The Node.js file server of bench/node serving `root` over HTTP/1.1.
inline Server start_node_server(const fs::path& root) {
    const auto peers = node_peers();
    if (!peers) {
        fmt::print("Node server skipped: needs node and bench/node installed (scripts/bench.sh does it)\n");
        return Server();
    }
    const std::uint16_t port = free_port();
    return Server::spawn({"node", (*peers / "static_server.mjs").string(), root.string(), std::to_string(port)}, port);
}

// Seconds curl takes to fetch every (url, output) pair one after another in
// one process (one connection), or nothing when it failed.
inline std::optional<double> curl_seconds(const fs::path& dir,
                                          const std::vector<std::pair<std::string, std::string>>& fetches,
                                          const std::string& extra) {
    const fs::path list = dir / "fetches.curl";
    {
        std::ofstream out(list);
        for (const auto& [u, o] : fetches) out << "url = \"" << u << "\"\noutput = \"" << o << "\"\n";
    }
    const std::string command =
        fmt::format("curl -s -f --no-progress-meter {} -K '{}'", extra, list.string());
    const auto start = Clock::now();
    const int rc = std::system(command.c_str());
    const std::chrono::duration<double> took = Clock::now() - start;
    if (rc != 0) {
        fmt::print(stderr, "curl exited with {}\n", rc);
        return std::nullopt;
    }
    return took.count();
}

}  // namespace wrenfold::bench
