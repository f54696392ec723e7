// A Yamux session fed a peer's bytes: whatever the frames say, the session
// ends (cleanly or with an error) once the bytes run out, every stream the
// peer opened can be accepted and read to its end, and nothing hangs.
//
// Input: one byte of settings (bit 0: we are the client; bit 1: small
// windows and few streams; the rest seeds how the bytes are cut into
// receives), then the peer's bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "check.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/yamux/session.hpp"

using namespace wrenfold;
namespace asio = boost::asio;

namespace {

class PeerBytes final : public yamux::Transport {
  public:
    PeerBytes(std::string bytes, std::uint32_t seed) : bytes_(std::move(bytes)), state_(seed | 1) {}

    yamux::awaitable<std::size_t> read_some(std::span<char> buffer) override {
        // Receives of 1 to 64 bytes, or all that is left.
        state_ = state_ * 1103515245u + 12345u;
        std::size_t n = (state_ >> 16) % 4 == 0 ? bytes_.size() : ((state_ >> 18) % 64) + 1;
        n = std::min({n, buffer.size(), bytes_.size() - pos_});
        std::memcpy(buffer.data(), bytes_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    yamux::awaitable<void> write(std::string bytes) override {
        written_ += bytes.size();
        co_return;
    }
    void close() override {}

  private:
    std::string bytes_;
    std::size_t pos_ = 0;
    std::uint32_t state_;
    std::size_t written_ = 0;
};

asio::awaitable<void> serve(yamux::Session& session) {
    for (;;) {
        std::optional<yamux::Stream> stream;
        try {
            stream = co_await session.accept();
        } catch (const yamux::Error&) {
            break;
        }
        if (!stream) break;
        try {
            char buffer[512];
            while (co_await stream->read_some(std::span<char>(buffer, sizeof buffer)) > 0) {
            }
            co_await stream->write_all(std::span<const char>("done", 4));
            co_await stream->close_write();
        } catch (const yamux::Error&) {
        }
    }
    (void)co_await session.ended();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Started here, not before: the engine forks its workers before the first input.
    runtime::start();
    const std::uint8_t settings = data[0];
    yamux::Config config;
    if (settings & 2) {
        config.stream_window = 256 * 1024;
        config.max_streams = 4;
        config.max_frame_data = 64;
        config.outbox_limit = 256;
    }
    config.go_away_flush = std::chrono::milliseconds(200);
    std::promise<void> done;
    {
        auto transport = std::make_unique<PeerBytes>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                                                     settings);
        yamux::Session session(std::move(transport), (settings & 1) ? yamux::Role::Client : yamux::Role::Server,
                               config);
        asio::co_spawn(runtime::executor(), serve(session), [&](std::exception_ptr) { done.set_value(); });
        const bool ended = done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        FUZZ_CHECK(ended);
    }
    return 0;
}
