/*
 * Plays the server end of a local Discord IPC socket for tests: it listens on a Unix socket,
 * records each frame that arrives and answers it according to the current mode. An acceptor thread
 * takes connections and gives each a serving thread; these and the test's own calls share the
 * frames, connection count, mode and descriptor list under one mutex. Neither stop() nor start()
 * clears what was recorded.
 */
#include "support/discord/fake_discord.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace wrenfold::testing::discord {

namespace {

// One recv may bring only part of a frame, so it loops until `size` bytes are in. False means the
// peer ended or an error came, even halfway; a size of 0 succeeds at once, which lets empty
// payloads through.
bool read_exactly(int fd, char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, into + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Bytes 02 01 00 00 give 2 + 256 = 258. Reading them as unsigned keeps bytes from 0x80 up from
// being sign-extended.
std::uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t(u[0]) | std::uint32_t(u[1]) << 8 | std::uint32_t(u[2]) << 16 | std::uint32_t(u[3]) << 24;
}

}  // namespace

FakeDiscord::FakeDiscord(std::filesystem::path dir, int index)
    : path_(dir / fmt::format("discord-ipc-{}", index)) {
    start();
}

FakeDiscord::~FakeDiscord() {
    stop();
}

// serve() reads the mode anew for each frame, so a change also reaches connections already open.
void FakeDiscord::set_mode(Mode mode) {
    std::lock_guard g(mutex_);
    mode_ = mode;
}

void FakeDiscord::start() {
    // A socket file left behind would make bind fail.
    std::filesystem::remove(path_);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("fake Discord cannot listen on " + path_.string());
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    listen_fd_ = fd;
    acceptor_ = std::thread([this, fd] { accept_loop(fd); });
}

void FakeDiscord::stop() {
    if (listen_fd_ < 0) return;
    ::write(wake_[1], "x", 1);
    // Once the acceptor has ended, nothing adds to the descriptors or threads handled below.
    acceptor_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    listen_fd_ = -1;
    std::vector<std::thread> servers;
    {
        std::lock_guard g(mutex_);
        // Wakes serving threads blocked in recv; otherwise the joins would wait for clients to
        // hang up.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        // Taken out under the lock but joined without it, because serve() needs the mutex before
        // it can end.
        servers.swap(servers_);
    }
    for (auto& t : servers) t.join();
    {
        std::lock_guard g(mutex_);
        for (int fd : open_fds_) ::close(fd);
        open_fds_.clear();
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

void FakeDiscord::accept_loop(int listen_fd) {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before accepting, so a client still queued when stop() writes to the pipe is
        // left alone.
        if (fds[1].revents) return;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard g(mutex_);
        ++connections_;
        open_fds_.push_back(fd);
        servers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeDiscord::reply(int fd, std::uint32_t opcode, const nlohmann::json& body) {
    const auto text = body.dump();
    std::string frame;
    // Opcode, then body length, both little-endian: opcode 1 with 258 bytes starts 01 00 00 00 02
    // 01 00 00.
    for (auto v : {opcode, static_cast<std::uint32_t>(text.size())})
        for (int i = 0; i < 4; ++i) frame += static_cast<char>((v >> (8 * i)) & 0xff);
    frame += text;
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

void FakeDiscord::serve(int fd) {
    for (;;) {
        char head[8];
        if (!read_exactly(fd, head, sizeof head)) break;
        std::string payload(le32(head + 4), '\0');
        if (!read_exactly(fd, payload.data(), payload.size())) break;
        Frame frame{le32(head), nlohmann::json::parse(payload, nullptr, false)};
        // Unparsable JSON is still recorded, as a null body.
        if (frame.body.is_discarded()) frame.body = nullptr;
        Mode mode;
        {
            std::lock_guard g(mutex_);
            frames_.push_back(frame);
            mode = mode_;
        }
        changed_.notify_all();
        // Recorded first, so a test sees even the frame that ends its connection.
        if (mode == Mode::Drop || frame.opcode == 2) break;
        // Keeps reading and recording, but never answers.
        if (mode == Mode::Stall) continue;
        if (frame.opcode == 0) {
            reply(fd, 1, {{"cmd", "DISPATCH"}, {"evt", "READY"}, {"data", {{"v", 1}}}, {"nonce", nullptr}});
        } else if (frame.opcode == 1 && frame.body.is_object()) {
            // Echoes the nonce, by which a client can match the answer to its request.
            reply(fd, 1,
                  {{"cmd", frame.body.value("cmd", "")}, {"evt", nullptr}, {"data", nlohmann::json::object()},
                   {"nonce", frame.body.value("nonce", "")}});
        } else if (frame.opcode == 3) {
            reply(fd, 4, frame.body);
        }
    }
    std::lock_guard g(mutex_);
    ::shutdown(fd, SHUT_RDWR);
    // The fd stays open (and listed) until stop(), so no number is reused
    // under a shutdown call of ours.
}

std::vector<FakeDiscord::Frame> FakeDiscord::frames() const {
    std::lock_guard g(mutex_);
    return frames_;
}

std::vector<nlohmann::json> FakeDiscord::activities() const {
    std::vector<nlohmann::json> out;
    for (const auto& f : frames()) {
        if (f.opcode != 1 || !f.body.is_object() || f.body.value("cmd", "") != "SET_ACTIVITY") continue;
        const auto& args = f.body["args"];
        // A command without an activity is listed as null, keeping its place in the order.
        out.push_back(args.contains("activity") ? args["activity"] : nlohmann::json(nullptr));
    }
    return out;
}

std::size_t FakeDiscord::connections() const {
    std::lock_guard g(mutex_);
    return connections_;
}

bool FakeDiscord::wait_until(const std::function<bool(const FakeDiscord&)>& done,
                             std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done(*this)) return true;
        std::unique_lock g(mutex_);
        // A notification sent between the check and this wait is missed, and accept_loop() sends
        // none, so waits last at most 50 ms before `done` is asked again.
        if (changed_.wait_until(g, std::min(deadline, std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return done(*this);
    }
}

}  // namespace wrenfold::testing::discord
