/*
 * Speaks Discord's local IPC protocol over a Unix stream socket as length-prefixed JSON frames.
 * connect() walks socket_candidates(), keeps the first descriptor connect_unix() returns, then
 * shakes hands through the same send() and recv() that serve later traffic. The connection is the
 * single descriptor fd_, with -1 for none; both calls check it first and throw, so connect() must
 * come before an activity is set or cleared. Those commands go out through send_command() without
 * reading a reply, which waits on the socket until a recv().
 */
#include "platform/discord_ipc/client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace wrenfold::discord_ipc {

namespace {

// Discord's answers are small; anything this big is not Discord.
constexpr std::uint32_t kMaxFrame = 1u << 20;

// Shifting keeps the byte order the same on hosts of either endianness: 258 is appended as 02 01
// 00 00.
void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Takes unsigned bytes because a negative char would sign-extend and spoil the higher bits; 02 01
// 00 00 gives 258.
std::uint32_t get_le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Whole seconds read as such: 5000 gives "5 s", 1500 gives "1500 ms".
std::string timeout_text(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return fmt::format("{} s", t.count() / 1000);
    return fmt::format("{} ms", t.count());
}

void set_timeouts(int fd, std::chrono::milliseconds t) {
    timeval tv{};
    // timeval wants seconds and microseconds apart: 1500 ms becomes 1 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A Discord that is ours: a socket owned by this user. Another user's
// socket in a shared directory such as /tmp could stand in for Discord.
bool is_own_socket(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused even where it leads to a socket
    // of this user.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// The fd of a connected socket, or -1 with errno set.
int connect_unix(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto& native = path.native();
    // The comparison is >= because sun_path must also hold the terminating NUL, which the copy
    // below takes along.
    if (native.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connecting, since on Linux the send time-out also bounds a blocking connect.
    set_timeouts(fd, timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // close() may overwrite errno, and connect() builds its error text from it.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

std::vector<std::filesystem::path> socket_candidates() {
    std::vector<std::filesystem::path> dirs;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* v = std::getenv(name);
        // A variable set to nothing counts as unset; an empty directory would yield paths relative
        // to the working directory.
        if (v && *v) dirs.emplace_back(v);
    }
    dirs.emplace_back("/tmp");
    std::vector<std::filesystem::path> out;
    for (std::size_t d = 0; d < dirs.size(); ++d) {
        bool repeated = false;
        // With TMPDIR=/tmp the later /tmp entry is skipped, so its ten sockets are not tried
        // twice.
        for (std::size_t e = 0; e < d; ++e) repeated = repeated || dirs[e] == dirs[d];
        if (repeated) continue;
        for (int n = 0; n <= 9; ++n) out.push_back(dirs[d] / fmt::format("discord-ipc-{}", n));
    }
    return out;
}

std::string encode_frame(Opcode opcode, std::string_view json) {
    std::string out;
    // The header is 8 bytes, opcode then payload size: a Frame of "{}" is 01 00 00 00 02 00 00 00
    // followed by the two braces.
    out.reserve(8 + json.size());
    put_le32(out, static_cast<std::uint32_t>(opcode));
    put_le32(out, static_cast<std::uint32_t>(json.size()));
    out += json;
    return out;
}

Client Client::create(std::string application_id, std::chrono::milliseconds io_timeout) {
    // Emptiness needs its own test, as find_first_not_of finds no offending character in an empty
    // string.
    if (application_id.empty() || application_id.find_first_not_of("0123456789") != std::string::npos)
        throw IpcError(fmt::format("{} is not a Discord application id", text::quoted(std::string_view(application_id))),
                       ErrorKind::Invalid);
    return Client(std::move(application_id), io_timeout);
}

Client::Client(std::string application_id, std::chrono::milliseconds io_timeout)
    : application_id_(std::move(application_id)), io_timeout_(io_timeout) {}

Client::Client(Client&& other) noexcept
    : application_id_(std::move(other.application_id_)), io_timeout_(other.io_timeout_), fd_(other.fd_) {
    // The source gives up the descriptor; otherwise both destructors would close it.
    other.fd_ = -1;
}

Client& Client::operator=(Client&& other) noexcept {
    // Without this test a self-move would close the client's own connection.
    if (this != &other) {
        drop();
        application_id_ = std::move(other.application_id_);
        io_timeout_ = other.io_timeout_;
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Client::~Client() {
    drop();
}

void Client::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Client::require_connected() const {
    if (fd_ < 0) throw IpcError("not connected to Discord");
}

void Client::connect() {
    drop();
    std::string last_failure;
    for (const auto& path : socket_candidates()) {
        // Skipped candidates leave no failure text, so if none qualifies the error says no socket
        // was found.
        if (!is_own_socket(path)) continue;
        const int fd = connect_unix(path, io_timeout_);
        if (fd >= 0) {
            fd_ = fd;
            break;
        }
        last_failure = fmt::format("{}: {}", text::display(path), text::last_os_error());
    }
    if (fd_ < 0) {
        if (last_failure.empty()) throw IpcError("no Discord IPC socket found", ErrorKind::Refused);
        throw IpcError(fmt::format("could not connect to Discord: {}", last_failure), ErrorKind::Refused);
    }
    try {
        send(Opcode::Handshake, nlohmann::json{{"v", 1}, {"client_id", application_id_}}.dump());
        // Discord answers the handshake with READY, or refuses it with a close.
        recv();
    } catch (...) {
        // A failed handshake must not leave is_connected() true.
        drop();
        throw;
    }
}

void Client::send(Opcode opcode, std::string_view json) {
    require_connected();
    const auto frame = encode_frame(opcode, json);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // A stream socket may accept only part of the frame, hence the loop. MSG_NOSIGNAL turns a
        // vanished peer into an EPIPE error instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // On a blocking socket this is how an expired SO_SNDTIMEO shows.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                throw IpcError(fmt::format("timed out writing to Discord after {}", timeout_text(io_timeout_)),
                               ErrorKind::Timeout);
            throw IpcError(fmt::format("write to Discord failed: {}", text::last_os_error()), ErrorKind::Refused);
        }
        sent += static_cast<std::size_t>(n);
    }
}

std::string Client::recv() {
    require_connected();
    // One read may return less than asked, so it repeats until `size` bytes are in; a size of 0,
    // as for an empty payload, reads nothing.
    const auto read_exactly = [this](unsigned char* into, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(fd_, into + got, size - got, 0);
            if (n == 0) throw IpcError("Discord closed the connection", ErrorKind::Refused);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    throw IpcError(fmt::format("timed out waiting for Discord after {}", timeout_text(io_timeout_)),
                                   ErrorKind::Timeout);
                throw IpcError(fmt::format("read from Discord failed: {}", text::last_os_error()),
                               ErrorKind::Refused);
            }
            got += static_cast<std::size_t>(n);
        }
    };
    for (;;) {
        unsigned char head[8];
        read_exactly(head, sizeof head);
        const auto opcode = static_cast<Opcode>(get_le32(head));
        const auto length = get_le32(head + 4);
        // Checked before the payload is allocated, because the length comes from the peer; exactly
        // 1048576 bytes still passes.
        if (length > kMaxFrame)
            throw IpcError(fmt::format("Discord sent a frame of {} bytes", length), ErrorKind::Unreadable);
        std::string payload(length, '\0');
        read_exactly(reinterpret_cast<unsigned char*>(payload.data()), length);
        switch (opcode) {
            case Opcode::Ping:
                // A ping's payload is echoed back, and `continue` goes on to the next frame of the
                // outer loop.
                send(Opcode::Pong, payload);
                continue;
            case Opcode::Pong:
                continue;
            case Opcode::Close:
                drop();
                throw IpcError(fmt::format("Discord closed the connection: {}", text::lossy_utf8(payload)),
                               ErrorKind::Refused);
            default:
                // Any other opcode, unknown ones included, hands its payload to the caller
                // unparsed.
                return payload;
        }
    }
}

void Client::send_command(std::string_view args_json) {
    // Doubled braces are fmt's escape for literal ones. args_json is inserted verbatim, so it must
    // already be valid JSON.
    send(Opcode::Frame, fmt::format(R"({{"cmd":"SET_ACTIVITY","args":{},"nonce":"{}"}})", args_json,
                                    Uuid::random().to_string()));
}

void Client::set_activity(std::string_view activity_json) {
    send_command(fmt::format(R"({{"pid":{},"activity":{}}})", ::getpid(), activity_json));
}

void Client::clear_activity() {
    // Same arguments as set_activity() but with no "activity" key.
    send_command(fmt::format(R"({{"pid":{}}})", ::getpid()));
}

void Client::close() {
    // Closing an unconnected client does nothing, so repeated calls are harmless.
    if (fd_ < 0) return;
    try {
        send(Opcode::Close, "{}");
    } catch (...) {
        drop();
        throw;
    }
    drop();
}

}  // namespace wrenfold::discord_ipc
