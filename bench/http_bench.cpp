// The shared HTTP client next to plain curl on the same loopback servers.
// Small bodies: many GETs with the same parallelism, over HTTP/1.1 (the
// scripted test server) and HTTP/2 (nghttpd). Large bodies (4 MiB and 64 MiB)
// one after another over HTTP/1.1 (nginx) and HTTP/2 (nghttpd): through
// ApiRequest's bytes() and text(), kept in memory, next to `curl -o
// /dev/null`; and through download_into to a file next to `curl -o` to a
// file. Each line gives both rates and their ratio.
//
// Large-body arms are repeated (--repeat, 5 unless --quick) and the best run
// of each is shown. Pin the whole run to a few cores for steadier figures:
//   taskset -c 4-7 wrenfold_http_bench
//
// Ten small GETs made at once to a fresh server with a short accept queue,
// round after round, next to curl --parallel: the median and slowest round.
//
// --large-only leaves out the small bodies.
//
//   wrenfold_http_bench [--requests N] [--concurrency C] [--size BYTES] [--repeat N] [--large-only] [--quick]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "machine.hpp"
#include "peers.hpp"
#include "config/common_config.hpp"
#include "platform/download/download.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "support/http/scripted_server.hpp"
#include "util/http/api_request.hpp"
#include "util/http/client.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using wrenfold::net::Client;
using Clock = std::chrono::steady_clock;
using wrenfold::bench::curl_seconds;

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
    fmt::print("{:<36} {:>10} {:>10} {:>8}\n", arm, rate(mine), rate(theirs), ratio);
}

std::vector<std::string> numbered(const std::string& base, std::size_t n) {
    std::vector<std::string> urls;
    urls.reserve(n);
    for (std::size_t i = 0; i < n; ++i) urls.push_back(fmt::format("{}?i={}", base, i));
    return urls;
}

using wrenfold::bench::found;

// Ten small requests made at once to a server met for the first time whose
// accept queue is short (listen(5)), as the page asks for a screen of
// pictures: rounds of them, each against a fresh server, next to curl
// --parallel. The median and the slowest round, in milliseconds; a burst of
// connections that overflows the queue shows as a round of over a second.
void ten_at_once(const fs::path& dir, std::size_t rounds) {
    constexpr std::size_t kTen = 10;
    std::vector<double> mine, theirs;
    bool failed = false;
    for (std::size_t r = 0; r < rounds; ++r) {
        for (const bool ours_now : {true, false}) {
            wrenfold::testing::http::ScriptedServer server("127.0.0.1", 5);
            server.route("/p", wrenfold::testing::http::Reply::status(200, std::string(2000, 'p')));
            const auto urls = numbered(server.url("/p"), kTen);
            if (ours_now) {
                const Client client = wrenfold::util::http::build_http_client();
                asio::io_context io;
                Tally tally;
                const auto start = Clock::now();
                for (std::size_t i = 0; i < kTen; ++i) asio::co_spawn(io, worker(client, urls, tally), asio::detached);
                io.run();
                failed = failed || tally.failures != 0;
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            } else if (const auto rate = plain_curl(dir, urls, kTen, "--http1.1")) {
                theirs.push_back(1000.0 * kTen / *rate);
            }
        }
    }
    const auto row = [](std::string_view arm, std::vector<double> ms) {
        if (ms.empty()) return fmt::print("{:<36} {:>10} {:>10}\n", arm, "failed", "-");
        std::sort(ms.begin(), ms.end());
        fmt::print("{:<36} {:>10.1f} {:>10.1f}\n", arm, ms[ms.size() / 2], ms.back());
    };
    fmt::print("\nten small GETs at once to a fresh server with a short accept queue; ms per round, {} rounds\n", rounds);
    fmt::print("{:<36} {:>10} {:>10}\n", "arm", "median", "slowest");
    row(failed ? "wrenfold (some requests failed)" : "wrenfold", mine);
    row("curl --parallel", theirs);
}

template <class T>
T wait(asio::awaitable<T> op) {
    return wrenfold::runtime::spawn(std::move(op)).wait();
}

// One large-body arm: `rounds` fetches of `url` one after another, in MB/s.
template <class F>
std::optional<double> rate_of(std::size_t bytes, std::size_t rounds, F fetch) {
    const auto start = Clock::now();
    try {
        for (std::size_t i = 0; i < rounds; ++i)
            if (fetch(i) != bytes) {
                fmt::print(stderr, "a fetch returned the wrong number of bytes\n");
                return std::nullopt;
            }
    } catch (const std::exception& e) {
        fmt::print(stderr, "fetch failed: {}\n", e.what());
        return std::nullopt;
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    return static_cast<double>(bytes * rounds) / 1e6 / took.count();
}

// Bodies past the default limit are asked for with a limit of their own,
// as a caller that expects them does.
wrenfold::util::http::ApiRequest large_request(std::string url, std::size_t bytes) {
    wrenfold::util::http::ApiRequest request("GET", std::move(url));
    request.body_limit = std::max<std::uint64_t>(request.body_limit, bytes);
    return request;
}

asio::awaitable<std::size_t> api_bytes(std::string url, std::size_t bytes) {
    co_return (co_await large_request(std::move(url), bytes).bytes()).size();
}

asio::awaitable<std::size_t> api_text(std::string url, std::size_t bytes) {
    co_return (co_await large_request(std::move(url), bytes).text()).size();
}

asio::awaitable<std::size_t> streamed(Client client, std::string url, fs::path dest) {
    wrenfold::net::Request r;
    r.url = std::move(url);
    co_await wrenfold::download::download_into(client, std::move(r), dest);
    co_return static_cast<std::size_t>(fs::file_size(dest));
}

// The best of a number of runs of one arm, in MB/s; nothing when one failed.
class Best {
  public:
    void add(std::optional<double> rate) {
        if (!rate) failed_ = true;
        else best_ = std::max(best_.value_or(0.0), *rate);
    }
    std::optional<double> get() const { return failed_ ? std::nullopt : best_; }

  private:
    std::optional<double> best_;
    bool failed_ = false;
};

// Large bodies through ApiRequest (bytes, text), which keep them in memory,
// next to curl into /dev/null, and through download_into next to curl -o to
// a file, from the same server. The shared client is the one given. Every
// arm runs `repeat` times, interleaved with the others so that a busy spell
// of the machine falls on all of them, and the best run of each is shown.
void large_arms(std::string_view protocol, const std::string& base, const Client& client,
                const std::string& curl_extra, const fs::path& dir, bool quick, std::size_t repeat) {
    wrenfold::util::http::HTTP_CLIENT.replace(client);
    for (const auto& [name, bytes, rounds] :
         {std::tuple{"4m", std::size_t{4} << 20, quick ? std::size_t{2} : std::size_t{24}},
          std::tuple{"64m", std::size_t{64} << 20, quick ? std::size_t{1} : std::size_t{3}}}) {
        const std::string url = base + "/" + name;
        const fs::path out = dir / "out";
        const auto curl_rate = [&](const std::string& to) -> std::optional<double> {
            std::vector<std::pair<std::string, std::string>> fetches(rounds, {url, to});
            const auto took = curl_seconds(dir, fetches, curl_extra);
            if (!took) return std::nullopt;
            return static_cast<double>(bytes * rounds) / 1e6 / *took;
        };
        Best to_null, to_file, as_bytes, as_text, stream;
        const std::vector<std::function<void()>> runs = {
            [&] { to_null.add(curl_rate("/dev/null")); },
            [&] { to_file.add(curl_rate(out.string())); },
            [&] { as_bytes.add(rate_of(bytes, rounds, [&](std::size_t) { return wait(api_bytes(url, bytes)); })); },
            [&] { as_text.add(rate_of(bytes, rounds, [&](std::size_t) { return wait(api_text(url, bytes)); })); },
            [&] {
                stream.add(rate_of(bytes, rounds, [&](std::size_t) { return wait(streamed(client, url, out)); }));
            },
        };
        // Each repetition starts at another arm: what one arm leaves behind
        // (dirty pages of a written file, say) falls on each of the others in turn.
        for (std::size_t r = 0; r < repeat; ++r)
            for (std::size_t i = 0; i < runs.size(); ++i) runs[(r + i) % runs.size()]();
        const auto arm = [&](std::string_view what) { return fmt::format("{} {} {}", protocol, name, what); };
        report(arm("bytes (curl >/dev/null)"), as_bytes.get(), to_null.get());
        report(arm("text (curl >/dev/null)"), as_text.get(), to_null.get());
        report(arm("stream (curl -o file)"), stream.get(), to_file.get());
    }
}

// A body of printable ASCII, so that text() takes it as it is.
void write_body(const fs::path& file, std::size_t bytes) {
    std::string block(1 << 20, 'x');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(' ' + (i * 131 % 95));
    std::ofstream out(file, std::ios::binary);
    for (std::size_t done = 0; done < bytes; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool quick = false;
    bool large_only = false;
    std::size_t repeat = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&] { return i + 1 < argc ? std::stoul(argv[++i]) : 0ul; };
        if (a == "--requests")
            o.requests = value();
        else if (a == "--concurrency")
            o.concurrency = value();
        else if (a == "--size")
            o.size = value();
        else if (a == "--repeat")
            repeat = value();
        else if (a == "--large-only")
            large_only = true;
        else if (a == "--quick")
            o.requests = 200, quick = true, repeat = 1;
    }
    if (o.requests == 0 || o.concurrency == 0 || repeat == 0) return 2;
    wrenfold::bench::print_machine();

    // Settings and proxies of the real user stay out of the measurement.
    const fs::path dir = fs::temp_directory_path() / fmt::format("wrenfold-bench-{}", getpid());
    const fs::path root = dir / "www";
    fs::create_directories(root);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    std::ofstream(root / "small", std::ios::binary) << std::string(o.size, 'x');
    write_body(root / "4m", std::size_t{4} << 20);
    write_body(root / "64m", std::size_t{64} << 20);
    if (!found("curl")) fmt::print("(curl is not installed: the curl column fails)\n");

    if (!large_only) {
        fmt::print("{} GETs of {} bytes, {} at a time; requests per second\n", o.requests, o.size, o.concurrency);
        fmt::print("{:<36} {:>10} {:>10} {:>8}\n", "arm", "wrenfold", "curl", "ratio");
        wrenfold::testing::http::ScriptedServer server;
        server.route("/small", wrenfold::testing::http::Reply::status(200, std::string(o.size, 'x')));
        const auto urls = numbered(server.url("/small"), o.requests);
        const auto mine = ours(wrenfold::util::http::get_http_client(), urls, o.concurrency);
        report("HTTP/1.1", mine, plain_curl(dir, urls, o.concurrency, "--http1.1"));
    }
    const wrenfold::bench::Server h2 = wrenfold::bench::start_nghttpd(root, dir);
    // The shared client's configuration, trusting the throw-away certificate.
    std::optional<Client> h2_client;
    if (h2) {
        h2_client = wrenfold::net::ClientBuilder().connect_timeout(std::chrono::seconds(30)).ca_file(h2.cert()).build();
    }
    if (h2 && !large_only) {
        const auto urls = numbered(h2.url("https", "/small"), o.requests);
        const auto mine = ours(*h2_client, urls, o.concurrency);
        report("HTTP/2", mine,
               plain_curl(dir, urls, o.concurrency, fmt::format("--http2 --cacert '{}'", h2.cert().string())));
    }

    if (!large_only) ten_at_once(dir, quick ? 3 : 20);

    fmt::print("\nlarge bodies one after another; MB/s, best of {}\n", repeat);
    fmt::print("{:<36} {:>10} {:>10} {:>8}\n", "arm (peer)", "wrenfold", "curl", "ratio");
    {
        const wrenfold::bench::Server h1 = wrenfold::bench::start_nginx(root, dir);
        if (h1) large_arms("HTTP/1.1", h1.url("http", ""), wrenfold::util::http::build_http_client(), "--http1.1", dir, quick, repeat);
    }
    if (h2)
        large_arms("HTTP/2", h2.url("https", ""), *h2_client,
                   fmt::format("--http2 --cacert '{}'", h2.cert().string()), dir, quick, repeat);

    wrenfold::runtime::stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
