#pragma once

#include <optional>
#include <string>

namespace wrenfold::coop::commands {

// Stores the session id of a co-op join link until the page asks for it,
// replacing an older one.
void set_pending_deep_link(std::string session_id);

// The waiting session id, once; nothing until the next link arrives.
std::optional<std::string> take_pending_deep_link();

}  // namespace wrenfold::coop::commands
