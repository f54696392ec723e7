#pragma once

// A fake Discord desktop client on its IPC socket "<dir>/discord-ipc-<n>":
// it answers the handshake with READY and every command with a reply
// carrying the command's nonce, and records every frame it receives. It can
// stall (read and never answer), drop connections on the next frame, and
// stop and start again like a restarted Discord.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace wrenfold::testing::discord {

class FakeDiscord {
  public:
    enum class Mode {
        Answer,  // a reply to every handshake and command
        Stall,   // reads everything, answers nothing
        Drop,    // closes a connection on its next frame
    };

    struct Frame {
        std::uint32_t opcode = 0;
        nlohmann::json body;  // null when the payload is not JSON
    };

    explicit FakeDiscord(std::filesystem::path dir, int index = 0);
    ~FakeDiscord();
    FakeDiscord(const FakeDiscord&) = delete;
    FakeDiscord& operator=(const FakeDiscord&) = delete;

    const std::filesystem::path& socket_path() const { return path_; }

    void set_mode(Mode mode);
    // Closes the socket and every connection, as a Discord that quits.
    void stop();
    // Listens again on the same path.
    void start();

    std::vector<Frame> frames() const;
    // The activities of the SET_ACTIVITY commands received, in order; null for a clear.
    std::vector<nlohmann::json> activities() const;
    std::size_t connections() const;

    // Waits until `done` holds (checked whenever a frame arrives) or `timeout` passes.
    bool wait_until(const std::function<bool(const FakeDiscord&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  private:
    void accept_loop(int listen_fd);
    void serve(int fd);
    void reply(int fd, std::uint32_t opcode, const nlohmann::json& body);

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Mode mode_ = Mode::Answer;
    std::vector<Frame> frames_;
    std::size_t connections_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<int> open_fds_;
    std::thread acceptor_;
    std::vector<std::thread> servers_;
};

}  // namespace wrenfold::testing::discord
