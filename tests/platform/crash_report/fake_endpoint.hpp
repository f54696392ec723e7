#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/json/value.hpp"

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

    FakeCrashEndpoint() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeCrashEndpoint() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    FakeCrashEndpoint(const FakeCrashEndpoint&) = delete;
    FakeCrashEndpoint& operator=(const FakeCrashEndpoint&) = delete;

    static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

    std::string endpoint() const { return fmt::format("http://{}@127.0.0.1:{}/42", kKey, port_); }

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
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }

    void handle(int c) {
        std::string data;
        char buf[4096];
        std::size_t header_end = std::string::npos;
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        Request r;
        const std::string head = data.substr(0, header_end);
        std::size_t pos = head.find("\r\n");
        const std::string request_line = head.substr(0, pos);
        r.method = request_line.substr(0, request_line.find(' '));
        r.target = request_line.substr(r.method.size() + 1, request_line.rfind(' ') - r.method.size() - 1);
        std::size_t length = 0;
        while (pos != std::string::npos && pos < head.size()) {
            const std::size_t next = head.find("\r\n", pos + 2);
            const std::string line =
                head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            pos = next;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-length") length = std::stoul(value);
            r.headers[name] = value;
        }
        r.body = data.substr(header_end + 4);
        while (r.body.size() < length) {
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            r.body.append(buf, static_cast<std::size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        {
            std::lock_guard g(mutex_);
            requests_.push_back(std::move(r));
        }
        cv_.notify_all();
    }

    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Request> requests_;
};

// The event of an envelope body: its third line.
inline json::Value envelope_event(const std::string& body) {
    const auto first = body.find('\n');
    const auto second = body.find('\n', first + 1);
    const auto third = body.find('\n', second + 1);
    return json::parse(body.substr(second + 1, third - second - 1));
}

}  // namespace wrenfold::testing
