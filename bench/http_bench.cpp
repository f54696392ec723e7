// Many small GETs from a loopback server through the shared HTTP client,
// next to plain curl fetching the same URLs with the same parallelism, over
// HTTP/1.1 (the scripted test server) and HTTP/2 (nghttpd, when installed).
//
//   wrenfold_http_bench [--requests N] [--concurrency C] [--size BYTES] [--quick]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config/common_config.hpp"
#include "support/http/scripted_server.hpp"
#include "support/http/socket.hpp"
#include "util/http/client.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using wrenfold::net::Client;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

struct Options {
    std::size_t requests = 5000;
    std::size_t concurrency = 16;
    std::size_t size = 256;
};

struct Tally {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failures{0};
};

asio::awaitable<void> worker(Client client, const std::vector<std::string>& urls, Tally& tally) {
    for (;;) {
        const std::size_t i = tally.next++;
        if (i >= urls.size()) co_return;
        wrenfold::net::Request r;
        r.url = urls[i];
        try {
            const auto response = co_await client.send(std::move(r));
            if (response.status != 200) ++tally.failures;
        } catch (const std::exception&) {
            ++tally.failures;
        }
    }
}

// Requests per second of our client, or nothing when a request failed.
std::optional<double> ours(const Client& client, const std::vector<std::string>& urls,
                           std::size_t concurrency) {
    asio::io_context io;
    Tally tally;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < concurrency; ++i)
        asio::co_spawn(io, worker(client, urls, tally), asio::detached);
    io.run();
    const std::chrono::duration<double> took = Clock::now() - start;
    if (tally.failures) {
        fmt::print(stderr, "wrenfold: {} of {} requests failed\n", tally.failures.load(), urls.size());
        return std::nullopt;
    }
    return static_cast<double>(urls.size()) / took.count();
}

std::optional<double> plain_curl(const fs::path& dir, const std::vector<std::string>& urls,
                                 std::size_t concurrency, const std::string& extra) {
    const fs::path list = dir / "urls.curl";
    {
        std::ofstream out(list);
        for (const auto& u : urls) out << "url = \"" << u << "\"\noutput = \"/dev/null\"\n";
    }
    const std::string command =
        fmt::format("curl -s -f --no-progress-meter --parallel --parallel-max {} {} -K '{}'", concurrency,
                    extra, list.string());
    const auto start = Clock::now();
    const int rc = std::system(command.c_str());
    const std::chrono::duration<double> took = Clock::now() - start;
    if (rc != 0) {
        fmt::print(stderr, "curl exited with {}\n", rc);
        return std::nullopt;
    }
    return static_cast<double>(urls.size()) / took.count();
}

void report(std::string_view arm, std::optional<double> mine, std::optional<double> theirs) {
    const auto rate = [](std::optional<double> r) {
        return r ? fmt::format("{:.0f}", *r) : std::string("failed");
    };
    const std::string ratio = mine && theirs ? fmt::format("{:.2f}", *mine / *theirs) : "-";
    fmt::print("{:<10} {:>14} {:>14} {:>8}\n", arm, rate(mine), rate(theirs), ratio);
}

std::vector<std::string> numbered(const std::string& base, std::size_t n) {
    std::vector<std::string> urls;
    urls.reserve(n);
    for (std::size_t i = 0; i < n; ++i) urls.push_back(fmt::format("{}?i={}", base, i));
    return urls;
}

bool found(const char* program) {
    return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

std::uint16_t free_port() {
    auto [fd, port] = wrenfold::testing::http::socket::listen_on("127.0.0.1");
    ::close(fd);
    return port;
}

void http2_arm(const Options& o, const fs::path& dir) {
    if (!found("nghttpd") || !found("openssl")) {
        fmt::print("{:<10} skipped: needs nghttpd (Debian package nghttp2-server) and openssl\n", "HTTP/2");
        return;
    }
    const fs::path key = dir / "key.pem", cert = dir / "cert.pem", root = dir / "www";
    fs::create_directories(root);
    std::ofstream(root / "small", std::ios::binary) << std::string(o.size, 'x');
    const std::string make_cert = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
        "/CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' >/dev/null 2>&1",
        key.string(), cert.string());
    if (std::system(make_cert.c_str()) != 0) {
        fmt::print("{:<10} skipped: could not make a test certificate\n", "HTTP/2");
        return;
    }
    const std::uint16_t port = free_port();
    std::string port_text = std::to_string(port), root_text = root.string(), key_text = key.string(),
                cert_text = cert.string();
    std::vector<char*> argv{const_cast<char*>("nghttpd"),
                            const_cast<char*>("-d"),
                            root_text.data(),
                            port_text.data(),
                            key_text.data(),
                            cert_text.data(),
                            nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "nghttpd", nullptr, nullptr, argv.data(), environ) != 0) {
        fmt::print("{:<10} skipped: could not start nghttpd\n", "HTTP/2");
        return;
    }
    for (int i = 0; i < 100; ++i) {
        const int fd = wrenfold::testing::http::socket::connect_to("127.0.0.1", port);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The shared client's configuration, trusting the throw-away certificate.
    const Client client =
        wrenfold::net::ClientBuilder().connect_timeout(std::chrono::seconds(30)).ca_file(cert).build();
    const auto urls = numbered(fmt::format("https://127.0.0.1:{}/small", port), o.requests);
    const auto mine = ours(client, urls, o.concurrency);
    const auto theirs =
        plain_curl(dir, urls, o.concurrency, fmt::format("--http2 --cacert '{}'", cert.string()));
    report("HTTP/2", mine, theirs);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&] { return i + 1 < argc ? std::stoul(argv[++i]) : 0ul; };
        if (a == "--requests")
            o.requests = value();
        else if (a == "--concurrency")
            o.concurrency = value();
        else if (a == "--size")
            o.size = value();
        else if (a == "--quick")
            o.requests = 200;
    }
    if (o.requests == 0 || o.concurrency == 0) return 2;

    // Settings and proxies of the real user stay out of the measurement.
    const fs::path dir = fs::temp_directory_path() / fmt::format("wrenfold-bench-{}", getpid());
    fs::create_directories(dir);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);

    fmt::print("{} GETs of {} bytes, {} at a time; requests per second\n", o.requests, o.size, o.concurrency);
    fmt::print("{:<10} {:>14} {:>14} {:>8}\n", "arm", "wrenfold", "curl", "ratio");
    if (!found("curl")) fmt::print("(curl is not installed: the curl column fails)\n");
    {
        wrenfold::testing::http::ScriptedServer server;
        server.route("/small", wrenfold::testing::http::Reply::status(200, std::string(o.size, 'x')));
        const auto urls = numbered(server.url("/small"), o.requests);
        const auto mine = ours(wrenfold::util::http::get_http_client(), urls, o.concurrency);
        report("HTTP/1.1", mine, plain_curl(dir, urls, o.concurrency, "--http1.1"));
    }
    http2_arm(o, dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
