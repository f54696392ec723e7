#include "support/http/fake_dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace wrenfold::testing::http {
namespace {

constexpr std::size_t kHeader = 12;

// The question's name (lower case, dotted) and the end of the question, or
// nothing for a query this fake does not read.
std::optional<std::pair<std::string, std::size_t>> question_of(std::string_view q) {
    std::string name;
    std::size_t at = kHeader;
    while (at < q.size()) {
        const auto length = static_cast<unsigned char>(q[at++]);
        if (length == 0) break;
        if (length > 63 || at + length > q.size()) return std::nullopt;
        if (!name.empty()) name += '.';
        for (const char c : q.substr(at, length))
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        at += length;
    }
    at += 4;  // type and class
    if (at > q.size()) return std::nullopt;
    return std::pair{name, at};
}

}  // namespace

FakeDns::FakeDns(std::string address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

FakeDns::~FakeDns() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

FakeDns& FakeDns::silent(std::string name) {
    std::lock_guard g(mutex_);
    silent_.insert(std::move(name));
    return *this;
}

void FakeDns::run() {
    char buffer[1500];
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < static_cast<ssize_t>(kHeader)) continue;
        ++queries_;
        const std::string_view query(buffer, static_cast<std::size_t>(n));
        const auto question = question_of(query);
        if (!question) continue;
        {
            std::lock_guard g(mutex_);
            if (silent_.contains(question->first)) {
                ++unanswered_;
                if (!unanswered_queries_.insert(std::string(query.substr(0, question->second))).second) ++sent_again_;
                continue;
            }
        }
        // The query's id and question, as an answer: no such name.
        std::string answer(query.substr(0, question->second));
        answer[2] = static_cast<char>(0x80 | (answer[2] & 0x79));  // QR, the opcode and RD kept
        answer[3] = static_cast<char>(0x80 | 3);                    // RA, NXDOMAIN
        answer[4] = 0;
        answer[5] = 1;
        std::fill(answer.begin() + 6, answer.begin() + kHeader, '\0');
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_length);
    }
}

}  // namespace wrenfold::testing::http
