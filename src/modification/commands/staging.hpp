#pragma once

#include <boost/asio/awaitable.hpp>

// Modpack staging sweep, not part of this build yet.
namespace wrenfold::modification::commands {

// Removes modpack staging folders left behind by an interrupted run.
boost::asio::awaitable<void> sweep_stale_staging();

}  // namespace wrenfold::modification::commands
