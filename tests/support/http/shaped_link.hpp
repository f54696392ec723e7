#pragma once

// A player's link between the launcher and the loopback fakes: time to the
// first byte of each answer, bandwidth per connection and in total, jitter,
// and faults placed by bytes (a stall or a reset after N body bytes of the
// Kth answer to a matching request), so that a journey runs for longer than
// its time-outs without the test depending on timing.
//
// While a ShapedLink lives, every connection that a loopback fake accepts
// (everything built on AcceptLoop: ScriptedServer and the fakes on it, the
// WebSocket servers, the HTTP/2 fake) is carried through it:
//
//   testing::http::ShapedLink link({.first_byte = 40ms, .total_bytes_per_second = 256 << 10});
//   link.fault({.target = "/data/abc/", .answer = 1, .after_bytes = 1000,
//               .action = LinkFault::Action::Reset});
//   ... run the journey ...
//   EXPECT_EQ(link.faults_hit(), 1u);
//
// An Outage fault silences the whole link for its length from its point;
// LinkShape::reset_every_nth_connection resets some connections before their
// first answer.
//
// A ShapedRelay puts the same link in front of a server that is not one of
// the fakes (nginx in the benchmarks): it listens on its own loopback port.
// The answers (server to client) are shaped; requests pass at once unless
// LinkShape::upload_bytes_per_second gives the link a slow uplink.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/http/accept_loop.hpp"

namespace wrenfold::testing::http {

struct LinkShape {
    // Before the first byte of each answer, counted from its request.
    std::chrono::milliseconds first_byte{0};
    // 0: unlimited.
    std::uint64_t connection_bytes_per_second = 0;
    std::uint64_t total_bytes_per_second = 0;
    // Up to this much more (seeded, so a run repeats) before each piece.
    std::chrono::milliseconds jitter{0};
    std::uint32_t seed = 1;
    // Every Nth connection the link carries (from 1) is reset as its first
    // answer begins, before any byte of it (0: none), as an edge that drops
    // some of its new connections does.
    std::uint32_t reset_every_nth_connection = 0;
    // The uplink: requests and their bodies go to the server at this rate
    // per connection (0: at once). A fake made while such a link is in force
    // listens with a small receive buffer, so that what the client's system
    // counts as delivered is what the link has taken, as over a real slow
    // uplink, not a buffer's worth more.
    std::uint64_t upload_bytes_per_second = 0;
};

struct LinkFault {
    // Outage: from the fault's point on, no byte of any answer on any
    // connection (new ones too) goes out for `stall`.
    enum class Action { Stall, Reset, Outage };
    // Answers to requests whose target contains this (all when empty; TLS
    // streams have no target the link can read).
    std::string target;
    std::size_t answer = 1;         // the Kth such answer, from 1
    std::uint64_t after_bytes = 0;  // body bytes of that answer sent before the fault
    Action action = Action::Stall;
    // A stall's or an outage's length; zero holds the answer until its
    // client leaves (a stall only).
    std::chrono::milliseconds stall{0};
};

namespace detail {
class LinkCore;
// The link in force for connections accepted now, if any.
std::shared_ptr<LinkCore> shaping_link();
// Whether the link in force shapes the uplink (see upload_bytes_per_second).
bool shaping_uploads();
// Carries one connection: `client` (the accepted socket) to `server` (the
// fake's end) and back, shaped; returns how the client is to be closed.
AcceptLoop::Close carry(LinkCore& link, int client, int server, const std::atomic<bool>& stopping);
}  // namespace detail

class ShapedLink {
  public:
    explicit ShapedLink(LinkShape shape);
    // Connections accepted from now on are no longer shaped; those carried
    // already keep the link until they end.
    ~ShapedLink();
    ShapedLink(const ShapedLink&) = delete;
    ShapedLink& operator=(const ShapedLink&) = delete;

    void fault(LinkFault fault);
    // Answers begun through the link, and the faults whose point was reached
    // (a stall counts as it begins, so a test can wait for it).
    std::size_t answers() const;
    std::size_t faults_hit() const;
    // Connections carried so far, and those reset by reset_every_nth_connection.
    std::size_t connections() const;
    std::size_t connections_reset() const;
    // Body bytes of answers carried so far, and request bytes taken from clients.
    std::uint64_t bytes() const;
    std::uint64_t uploaded() const;

    const std::shared_ptr<detail::LinkCore>& core() const { return core_; }

  private:
    std::shared_ptr<detail::LinkCore> core_;
};

// A loopback port in front of `upstream` whose connections go through `link`.
class ShapedRelay {
  public:
    ShapedRelay(const ShapedLink& link, std::string upstream_address, std::uint16_t upstream_port,
                std::string address = "127.0.0.1");
    ~ShapedRelay();
    std::uint16_t port() const { return loop_->port(); }
    std::string origin() const;  // "http://127.0.0.1:PORT"

  private:
    std::shared_ptr<detail::LinkCore> core_;
    std::string upstream_address_;
    std::uint16_t upstream_port_;
    std::unique_ptr<AcceptLoop> loop_;
};

}  // namespace wrenfold::testing::http
