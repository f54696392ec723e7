#pragma once

// The background tasks of a lobby run detached and are stopped through the
// abort handle the lobby keeps; dropping the handle leaves the task running.

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/task.hpp"

namespace wrenfold::coop {

// Starts `body` detached (a failure is logged by `area` with `message`) and
// returns the handle that aborts it.
inline wrenfold::runtime::AbortHandle spawn_lobby_task(boost::asio::awaitable<void> body, std::string area,
                                                       std::string message) {
    auto task = wrenfold::runtime::spawn(std::move(body));
    auto handle = task.abort_handle();
    task.detach(std::move(area), std::move(message));
    return handle;
}

}  // namespace wrenfold::coop
