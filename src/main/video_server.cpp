/*
 * Serves the launcher's animations over HTTP on a loopback port, started when the port is first
 * asked for. The commands build their URL through video_url, which asks video_server_port and so
 * brings up the listener. An accept loop then runs detached and gives each connection a coroutine
 * of its own, with a channel shared between them to limit how many are served at once.
 */
#include "main/video_server.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/common_config.hpp"
#include "platform/incbin.hpp"
#include "platform/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/sync/once_cell.hpp"
#include "util/video_server/video_server.hpp"

// The animations are linked in as they are.
WRENFOLD_INCBIN(wrenfold_main_animation, WRENFOLD_ANIMATIONS_DIR "/main.mp4")
WRENFOLD_INCBIN(wrenfold_coop_animation, WRENFOLD_ANIMATIONS_DIR "/coop.mp4")

namespace wrenfold::main {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxConnections = 64;

const auto& logger() {
    static const auto log = log::get("Wrenfold");
    return log;
}

// Holds a connection slot for as long as a connection is served.
using Slots = asio::experimental::concurrent_channel<void(error_code)>;

// The socket and the shared slots are taken by value, so the detached coroutine owns them and does
// not depend on the accept loop's locals.
asio::awaitable<void> serve_one(asio::ip::tcp::socket socket, std::shared_ptr<Slots> slots,
                                std::uint16_t port) {
    const util::video_server::Content content{main_animation(), coop_animation()};
    co_await util::video_server::handle_connection(
        std::move(socket), config::common_config::CommonConfiguration::media_dir(), content, {port});
    slots->try_receive([](error_code) {});
}

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::uint16_t port) {
    // Used as a counting semaphore: a send takes a slot and a receive gives one back. With 64
    // slots taken, the 65th send suspends, and the loop accepts nothing until a receive makes
    // room.
    auto slots = std::make_shared<Slots>(co_await asio::this_coro::executor, kMaxConnections);
    for (;;) {
        // More than the limit wait here to be accepted.
        co_await slots->async_send(error_code{}, asio::use_awaitable);
        error_code ec;
        asio::ip::tcp::socket socket =
            co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // The slot was taken before the accept, and there is no connection to hold it. Without
            // giving it back, 64 failed accepts would use up all the slots and stop the loop for
            // good.
            slots->try_receive([](error_code) {});
            // The loop was cancelled (shutdown) or its acceptor closed: no failure.
            if (ec == asio::error::operation_aborted) co_return;
            logger()->error("Video server error: {}", ec.message());
            // An error that repeats (no file handles left) must not spin.
            co_await runtime::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        runtime::spawn(serve_one(std::move(socket), slots, port)).detach();
    }
}

std::optional<std::uint16_t> start_video_server() {
    error_code ec;
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(runtime::executor());
    // Port 0 lets the system pick a free port, and the loopback address keeps the server out of
    // reach of other machines.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor->open(endpoint.protocol(), ec);
    // Each call runs only if the one before succeeded, so ec still holds the first failure when it
    // is logged.
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        logger()->error("Failed to bind video server to 127.0.0.1:0: {}", ec.message());
        return std::nullopt;
    }
    // Only the bound socket knows which port the system picked.
    const auto local = acceptor->local_endpoint(ec);
    if (ec) {
        logger()->error("Failed to read video server local address: {}", ec.message());
        return std::nullopt;
    }
    const std::uint16_t port = local.port();
    // The loop's own shared_ptr keeps the acceptor open after this function returns.
    runtime::spawn(accept_loop(acceptor, port)).detach();
    return port;
}

}  // namespace

std::optional<std::uint16_t> video_server_port() {
    static sync::OnceCell<std::optional<std::uint16_t>> VIDEO_SERVER_PORT;
    // The cell holds the optional itself, so a failed start is kept as an empty result and not
    // tried again.
    return VIDEO_SERVER_PORT.get_or_init(&start_video_server);
}

std::string video_url(std::string_view path) {
    const auto port = video_server_port();
    if (!port) throw Error("video server failed to start");
    return fmt::format("http://127.0.0.1:{}{}", *port, path);
}

// A view of bytes linked into the program: nothing is copied, and it stays valid as long as the
// process runs.
std::span<const unsigned char> main_animation() {
    return WRENFOLD_INCBIN_BYTES(wrenfold_main_animation);
}

std::span<const unsigned char> coop_animation() {
    return WRENFOLD_INCBIN_BYTES(wrenfold_coop_animation);
}

void register_video_commands(ipc::CommandTable& t) {
    t.task("get_main_animation", []() -> asio::awaitable<std::string> { co_return video_url("/video"); });
    t.task("get_coop_animation",
           []() -> asio::awaitable<std::string> { co_return video_url("/coop-video"); });
}

}  // namespace wrenfold::main
