#pragma once

#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json/value.hpp"
#include "support/http/accept_loop.hpp"
#include "support/http/socket.hpp"

namespace wrenfold::testing {

// A crash-report service on 127.0.0.1 that records every request it gets and
// answers 200.
class FakeCrashEndpoint {
  public:
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };

    FakeCrashEndpoint() : loop_("127.0.0.1", [this](int fd) { return handle(fd); }) {}
    ~FakeCrashEndpoint() { loop_.stop(); }
    FakeCrashEndpoint(const FakeCrashEndpoint&) = delete;
    FakeCrashEndpoint& operator=(const FakeCrashEndpoint&) = delete;

    static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

    std::string endpoint() const { return fmt::format("http://{}@127.0.0.1:{}/42", kKey, loop_.port()); }

    std::vector<Request> requests() const {
        std::lock_guard g(mutex_);
        return requests_;
    }

    // Waits until `n` requests have arrived (generous bound; not a speed check).
    bool wait_for(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
    }

  private:
    http::AcceptLoop::Close handle(int c) {
        namespace socket = http::socket;
        std::string buffer;
        const auto raw = socket::read_head(c, buffer);
        const auto head = raw ? socket::parse_head(*raw) : std::nullopt;
        if (!head) return http::AcceptLoop::Close::Orderly;
        Request r{head->method, head->target, {}, {}};
        for (const auto& [n, v] : head->headers) {
            std::string name = n;
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            r.headers[name] = v;
        }
        const auto length = head->header("content-length");
        socket::read_exact(c, buffer, length ? std::stoul(*length) : 0);
        r.body = std::move(buffer);
        // Recorded before the answer: a client that has seen its answer must
        // find its request here.
        {
            std::lock_guard g(mutex_);
            requests_.push_back(std::move(r));
        }
        cv_.notify_all();
        socket::send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
        return http::AcceptLoop::Close::Orderly;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Request> requests_;
    http::AcceptLoop loop_;  // last: it starts serving once everything above exists
};

// The event of an envelope body: its third line.
inline json::Value envelope_event(const std::string& body) {
    const auto first = body.find('\n');
    const auto second = body.find('\n', first + 1);
    const auto third = body.find('\n', second + 1);
    return json::parse(body.substr(second + 1, third - second - 1));
}

}  // namespace wrenfold::testing
