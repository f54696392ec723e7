#pragma once

// A client of the Discord desktop client's local IPC socket: the socket
// "discord-ipc-0" … "-9" under $XDG_RUNTIME_DIR, then $TMPDIR, then /tmp;
// frames of a little-endian opcode and length followed by JSON; the
// handshake with an application id; SET_ACTIVITY with a nonce.
//
// Blocking. Every read and write gives up after the client's I/O time-out,
// so a Discord that stops answering cannot hold the caller for long. One
// thread at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace wrenfold::discord_ipc {

// The socket's failures are those of a connection (Refused, Timeout); an
// application id that is not one is Invalid.
class IpcError : public Error {
  public:
    using Error::Error;
};

enum class Opcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

// The sockets to try, in order, from the environment of the process.
std::vector<std::filesystem::path> socket_candidates();

// One frame as it goes over the socket.
std::string encode_frame(Opcode opcode, std::string_view json);

class Client {
  public:
    static constexpr std::chrono::milliseconds kDefaultIoTimeout{5000};

    // A client for `application_id` (decimal digits); not connected yet.
    // Throws IpcError for an id that is not one.
    static Client create(std::string application_id,
                         std::chrono::milliseconds io_timeout = kDefaultIoTimeout);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();  // closes the socket, without a goodbye

    // Connects to the first candidate socket that is a socket owned by this
    // user and accepts, sends the handshake and reads Discord's answer.
    // Throws IpcError.
    void connect();

    // SET_ACTIVITY with `activity_json` (a JSON object) and a fresh nonce.
    void set_activity(std::string_view activity_json);
    // SET_ACTIVITY without an activity, which clears it.
    void clear_activity();
    // The JSON of the next message from Discord (pings are answered on the way).
    std::string recv();
    // Says goodbye (a Close frame) and closes the socket. Throws IpcError
    // when the goodbye cannot be sent; the socket is closed either way.
    void close();

    bool is_connected() const { return fd_ >= 0; }

  private:
    Client(std::string application_id, std::chrono::milliseconds io_timeout);
    void send(Opcode opcode, std::string_view json);
    void send_command(std::string_view args_json);
    void require_connected() const;
    void drop();

    std::string application_id_;
    std::chrono::milliseconds io_timeout_;
    int fd_ = -1;
};

}  // namespace wrenfold::discord_ipc
