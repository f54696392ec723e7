#pragma once

#include <optional>
#include <string>

namespace wrenfold::coop::commands {

// The waiting session id of a co-op join link, once; nothing until the next
// link arrives.
std::optional<std::string> take_pending_deep_link();

}  // namespace wrenfold::coop::commands
