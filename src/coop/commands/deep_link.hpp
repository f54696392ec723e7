#pragma once

// The hand-over of a co-op join link between the link handler and the page:
// a link that arrives before the page asks waits here for it.

#include <optional>
#include <string>

namespace wrenfold::coop::commands {

// The waiting session id of a co-op join link, once; nothing until the next
// link arrives.
std::optional<std::string> take_pending_deep_link();

}  // namespace wrenfold::coop::commands
