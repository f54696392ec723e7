#pragma once

// The pacing of a connection that is made again whenever it ends (the lobby
// socket, the co-op tunnel, the device connection): a delay that doubles up
// to a cap while sessions stay short and starts over after a long one, plus a
// jitter of under 400 ms read from the wall clock so that launchers started
// together do not reconnect in step. Pure functions; any thread.

#include <algorithm>
#include <chrono>

namespace wrenfold::util::http {

struct ReconnectBackoff {
    std::chrono::milliseconds first;
    std::chrono::milliseconds max;
    // A session longer than this (strictly) starts the delay over at `first`.
    std::chrono::milliseconds long_session;

    // The delay doubled, at most `max`.
    std::chrono::milliseconds doubled(std::chrono::milliseconds delay) const { return std::min(delay * 2, max); }
    // The delay before the next session, after one that lasted `session`.
    std::chrono::milliseconds next(std::chrono::milliseconds delay, std::chrono::steady_clock::duration session) const {
        return session > long_session ? first : doubled(delay);
    }
};

// The sub-second part of `now` in whole milliseconds, modulo 400; 0 before the epoch.
inline std::chrono::milliseconds jitter(std::chrono::system_clock::time_point now) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    if (since_epoch < 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(since_epoch % 1000 % 400);
}

}  // namespace wrenfold::util::http
