/*
 * Slows, delays and breaks connections as a poor network would. carry() gives a connection a
 * Carrier, whose run() moves bytes both ways in one loop: client bytes go on at the upload rate,
 * and server bytes pass through answer(), which applies the first-byte delay and faults, then
 * send_shaped(), which waits for the moment the rates allow. The connections of a link share one
 * LinkCore with its limits, counters and faults. A ShapedLink registers its core for code that
 * asks shaping_link(); a ShapedRelay takes the core of the link it is given.
 */
#include "support/http/shaped_link.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http/socket.hpp"

namespace wrenfold::testing::http {
namespace detail {

using Clock = std::chrono::steady_clock;

// The shape is const and the counters are atomic, so they are read without the lock; mutex_ guards
// the fault list and the time up to which the total bandwidth is booked.
class LinkCore {
  public:
    explicit LinkCore(LinkShape shape) : shape(shape) {}

    const LinkShape shape;
    std::atomic<std::size_t> answers{0};
    std::atomic<std::size_t> hits{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> uploaded{0};
    std::atomic<std::uint32_t> connections{0};
    std::atomic<std::size_t> resets{0};
    // No answer byte leaves before this (an outage); the epoch when none is on.
    std::atomic<Clock::rep> outage_until{0};

    Clock::time_point after_outage(Clock::time_point at) const {
        return std::max(at, Clock::time_point(Clock::duration(outage_until.load())));
    }

    void add(LinkFault f) {
        std::lock_guard g(mutex_);
        faults_.push_back({std::move(f), 0});
    }

    // The fault armed on the answer to `target`, if this answer is the one
    // some fault counts to.
    std::optional<LinkFault> arm(std::string_view target) {
        std::lock_guard g(mutex_);
        std::optional<LinkFault> armed;
        for (auto& [f, seen] : faults_) {
            if (target.find(f.target) == std::string_view::npos) continue;
            // The loop goes on after a match so that each matching fault keeps its count: with
            // `answer` 2 the count runs 1, 2, 3 and arms on the second. When two come due on one
            // answer, the first added is taken.
            if (++seen == f.answer && !armed) armed = f;
        }
        return armed;
    }

    // When `n` bytes may leave under the total bandwidth, given that the
    // connection lets them leave at `at`.
    Clock::time_point reserve_total(Clock::time_point at, std::size_t n) {
        if (shape.total_bytes_per_second == 0) return at;
        std::lock_guard g(mutex_);
        at = std::max(at, total_next_);
        // Books the link for this piece, so pieces of different connections queue up: at 100000
        // bytes a second, two of 5000 bytes asked for at the same moment leave 50 ms apart.
        total_next_ = at + transfer_time(n, shape.total_bytes_per_second);
        return at;
    }

    // `rate` must not be 0; the callers check first, since 0 stands for no limit.
    static Clock::duration transfer_time(std::size_t n, std::uint64_t rate) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / double(rate)));
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<LinkFault, std::size_t>> faults_;
    Clock::time_point total_next_{};
};

namespace {

std::mutex g_mutex;
std::weak_ptr<LinkCore> g_current;

bool is_method(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

// The target of a request line at the start of `bytes`, or empty.
std::string target_of(std::string_view bytes) {
    const auto s1 = bytes.find(' ');
    if (s1 == std::string_view::npos || s1 > 16 || !is_method(bytes.substr(0, s1))) return {};
    const auto s2 = bytes.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) return {};
    // For "GET /a.jar HTTP/1.1" the spaces are at 3 and 10, which gives 6 characters from position
    // 4. A request line cut off before its second space gives an empty target.
    return std::string(bytes.substr(s1 + 1, s2 - s1 - 1));
}

class Carrier {
  public:
    Carrier(LinkCore& link, int client, int server, const std::atomic<bool>& stopping)
        : link_(link), client_(client), server_(server), stopping_(stopping),
          number_(link.connections.fetch_add(1) + 1), random_(link.shape.seed * 7919u + number_ - 1) {}

    AcceptLoop::Close run() {
        // A piece of about a twentieth of a second at the slowest rate.
        std::uint64_t rate = 0;
        for (const auto r : {link_.shape.connection_bytes_per_second, link_.shape.total_bytes_per_second})
            if (r != 0) rate = rate == 0 ? r : std::min(rate, r);
        // At 100000 bytes a second a piece is 5000 bytes; 5000 a second would give 250 and is
        // raised to 512; no limit gives 16384, the buffer's size.
        piece_ = rate == 0 ? 16384 : static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 20, 512, 16384));
        const std::uint64_t up_rate = link_.shape.upload_bytes_per_second;
        const std::size_t up_piece =
            up_rate == 0 ? 16384 : static_cast<std::size_t>(std::clamp<std::uint64_t>(up_rate / 20, 512, 16384));
        std::vector<char> buffer(16384);
        bool client_open = true;
        for (;;) {
            if (stopping_) return AcceptLoop::Close::Orderly;
            // A slow uplink takes the client's next piece only when its rate allows.
            const auto now = Clock::now();
            const bool may_take = client_open && now >= upload_next_;
            // The 100 ms limit bounds how late a stop is noticed, and the 1 ms floor keeps the
            // wait from being a spin.
            const int wait = may_take ? 100
                                      : static_cast<int>(std::clamp<std::int64_t>(
                                            std::chrono::ceil<std::chrono::milliseconds>(upload_next_ - now).count(),
                                            1, 100));
            // poll() skips an entry with descriptor -1. The client's bytes then stay in its
            // socket, which pushes back on one that sends too fast.
            pollfd p[2] = {{server_, POLLIN, 0}, {may_take ? client_ : -1, POLLIN, 0}};
            if (::poll(p, 2, wait) < 0) return AcceptLoop::Close::Orderly;
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(client_, buffer.data(), up_piece, 0);
                if (n <= 0) {
                    // The client is done sending: the fake still answers what it has.
                    client_open = false;
                    ::shutdown(server_, SHUT_WR);
                    if (n < 0) return AcceptLoop::Close::Orderly;
                } else {
                    const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
                    // The first bytes after an answer give the request's time and target; later
                    // pieces, such as an upload's body, leave both alone.
                    if (!awaiting_) {
                        awaiting_ = true;
                        asked_at_ = Clock::now();
                        target_ = target_of(bytes);
                    }
                    if (!socket::send_all(server_, bytes)) return AcceptLoop::Close::Orderly;
                    link_.uploaded += bytes.size();
                    // Starting from now at the earliest keeps idle time from being saved up for a
                    // burst. At 20480 bytes a second a 1024-byte piece closes the uplink for 50
                    // ms.
                    if (up_rate != 0)
                        upload_next_ = std::max(upload_next_, Clock::now()) + LinkCore::transfer_time(bytes.size(), up_rate);
                }
            }
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(server_, buffer.data(), piece_, 0);
                if (n <= 0) return AcceptLoop::Close::Orderly;
                const auto how = answer(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                if (how) return *how;
            }
        }
    }

  private:
    // Sends a piece of an answer, shaped; a close when the connection ends.
    std::optional<AcceptLoop::Close> answer(std::string_view bytes) {
        if (awaiting_) {
            awaiting_ = false;
            ++link_.answers;
            // Decided at a connection's first answer alone: with 3, connections 3, 6 and 9 are
            // reset. Such an answer is in `answers` but not in any fault's count, as arm() comes
            // later.
            if (link_.shape.reset_every_nth_connection != 0 && !answered_ &&
                number_ % link_.shape.reset_every_nth_connection == 0) {
                ++link_.resets;
                ::shutdown(server_, SHUT_RDWR);
                return AcceptLoop::Close::Reset;
            }
            answered_ = true;
            fault_ = link_.arm(target_);
            in_head_ = true;
            tail_.clear();
            body_sent_ = 0;
            // Measured from the request, so the server's own time is part of it: with a first byte
            // at 200 ms and an answer ready after 50, 150 ms are left.
            if (!wait_until(link_.after_outage(asked_at_ + link_.shape.first_byte))) return AcceptLoop::Close::Orderly;
        }
        while (!bytes.empty()) {
            std::size_t n = std::min(bytes.size(), piece_);
            // Noted before in_head_ can change, so that the piece that ends the head is not
            // counted as body.
            const bool head_piece = in_head_;
            if (in_head_) {
                // Up to the end of the head, so that body bytes are counted from there.
                const std::string seen = tail_ + std::string(bytes.substr(0, n));
                const auto end = seen.find("\r\n\r\n");
                if (end != std::string::npos) {
                    // `end` counts from the start of tail_, whose bytes are already sent. With 3
                    // bytes there and the blank line found at 1, n is 1 + 4 - 3 = 2.
                    n = end + 4 - tail_.size();
                    in_head_ = false;
                } else {
                    tail_ = seen.substr(seen.size() - std::min<std::size_t>(seen.size(), 3));
                }
            } else if (fault_ && body_sent_ + n > fault_->after_bytes) {
                // Cuts the piece at the fault: with after_bytes 1000 and 900 sent, 512 bytes
                // become 100.
                n = static_cast<std::size_t>(fault_->after_bytes - body_sent_);
            }
            if (n > 0) {
                if (!send_shaped(bytes.substr(0, n))) return AcceptLoop::Close::Orderly;
                if (!head_piece) body_sent_ += n;
                bytes.remove_prefix(n);
            }
            // With after_bytes 0 this holds as soon as the head is out. A body shorter than
            // after_bytes does not trigger the fault, and the next answer replaces fault_.
            if (fault_ && !in_head_ && body_sent_ >= fault_->after_bytes) {
                const LinkFault f = *std::exchange(fault_, std::nullopt);
                ++link_.hits;
                if (f.action == LinkFault::Action::Reset) {
                    ::shutdown(server_, SHUT_RDWR);
                    return AcceptLoop::Close::Reset;
                }
                if (f.action == LinkFault::Action::Outage) {
                    // The outage is the whole link's: send_shaped() on each connection waits for
                    // it, this one included when the loop goes on.
                    link_.outage_until = (Clock::now() + f.stall).time_since_epoch().count();
                    continue;
                }
                // A zero stall has no end of its own: the wait is over when the client leaves or
                // the server stops, and the connection closes.
                const auto until = f.stall == std::chrono::milliseconds::zero() ? Clock::time_point::max()
                                                                                 : Clock::now() + f.stall;
                if (!wait_until(until)) return AcceptLoop::Close::Orderly;
            }
        }
        return std::nullopt;
    }

    bool send_shaped(std::string_view piece) {
        auto at = std::max(Clock::now(), connection_next_);
        if (link_.shape.jitter.count() > 0)
            at += std::chrono::milliseconds(std::uniform_int_distribution<long>(0, link_.shape.jitter.count())(random_));
        // The outage comes before the booking, so that bandwidth is booked for when the piece can
        // leave. The connection's next slot counts from the same moment, so jitter and waiting
        // push later pieces back too.
        at = link_.reserve_total(link_.after_outage(at), piece.size());
        if (link_.shape.connection_bytes_per_second != 0)
            connection_next_ = at + LinkCore::transfer_time(piece.size(), link_.shape.connection_bytes_per_second);
        if (!wait_until(at)) return false;
        if (!socket::send_all(client_, piece)) return false;
        link_.bytes += piece.size();
        return true;
    }

    // Sleeps until `t`; false when the client left or the fake stops first.
    bool wait_until(Clock::time_point t) {
        for (;;) {
            if (stopping_) return false;
            const auto now = Clock::now();
            if (now >= t) return true;
            // Rounded up, since a rest under a millisecond would become a poll of 0 and spin.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
            pollfd p{client_, POLLRDHUP, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 50))) > 0 &&
                (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                return false;
        }
    }

    LinkCore& link_;
    const int client_;
    const int server_;
    const std::atomic<bool>& stopping_;
    const std::uint32_t number_;  // of the connections the link carried, from 1
    bool answered_ = false;
    // Declared after number_, which its seed needs: members are set up in this order. The same
    // seed and connection number give the same jitter.
    std::minstd_rand random_;
    std::size_t piece_ = 16384;
    Clock::time_point connection_next_{};
    // When the uplink takes the client's next piece.
    Clock::time_point upload_next_{};
    // The request being answered: when it came and what it asked for.
    bool awaiting_ = false;
    Clock::time_point asked_at_{};
    std::string target_;
    // The answer under way: its fault, whether its head is still going out
    // (with its last bytes, to find the blank line across pieces), and how
    // much of its body has gone.
    std::optional<LinkFault> fault_;
    bool in_head_ = false;
    std::string tail_;
    std::uint64_t body_sent_ = 0;
};

}  // namespace

std::shared_ptr<LinkCore> shaping_link() {
    std::lock_guard g(g_mutex);
    // The shared pointer keeps the core alive for the caller even when its ShapedLink goes away;
    // it is null when none is registered.
    return g_current.lock();
}

bool shaping_uploads() {
    const auto link = shaping_link();
    return link && link->shape.upload_bytes_per_second != 0;
}

AcceptLoop::Close carry(LinkCore& link, int client, int server, const std::atomic<bool>& stopping) {
    return Carrier(link, client, server, stopping).run();
}

}  // namespace detail

ShapedLink::ShapedLink(LinkShape shape) : core_(std::make_shared<detail::LinkCore>(shape)) {
    std::lock_guard g(detail::g_mutex);
    detail::g_current = core_;
}

ShapedLink::~ShapedLink() {
    std::lock_guard g(detail::g_mutex);
    // A link replaced by a newer one must not clear that one's registration. The reset is explicit
    // because a relay may still hold the core and keep the weak pointer valid.
    if (detail::g_current.lock() == core_) detail::g_current.reset();
}

void ShapedLink::fault(LinkFault fault) {
    core_->add(std::move(fault));
}

std::size_t ShapedLink::answers() const {
    return core_->answers.load();
}

std::size_t ShapedLink::faults_hit() const {
    return core_->hits.load();
}

std::size_t ShapedLink::connections() const {
    return core_->connections.load();
}

std::size_t ShapedLink::connections_reset() const {
    return core_->resets.load();
}

std::uint64_t ShapedLink::bytes() const {
    return core_->bytes.load();
}

std::uint64_t ShapedLink::uploaded() const {
    return core_->uploaded.load();
}

ShapedRelay::ShapedRelay(const ShapedLink& link, std::string upstream_address, std::uint16_t upstream_port,
                         std::string address)
    : core_(link.core()), upstream_address_(std::move(upstream_address)), upstream_port_(upstream_port) {
    loop_ = std::make_unique<AcceptLoop>(
        std::move(address),
        [this](int fd) {
            // The client's connection has been accepted by now, so an upstream that cannot be
            // reached shows as a reset, not as a refused connection.
            const int upstream = socket::connect_to(upstream_address_, upstream_port_);
            if (upstream < 0) return AcceptLoop::Close::Reset;
            loop_->track(upstream);
            const auto how = detail::carry(*core_, fd, upstream, loop_->stopping());
            loop_->close(upstream);
            return how;
        },
        AcceptLoop::Shaping::Off);
}

ShapedRelay::~ShapedRelay() {
    // Stopped here, while the members the callback uses still exist.
    loop_->stop();
}

std::string ShapedRelay::origin() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

}  // namespace wrenfold::testing::http
