#include "coop/commands/deep_link.hpp"

#include "coop/deep_link.hpp"

namespace wrenfold::coop::commands {

std::optional<std::string> take_pending_deep_link() {
    auto g = PENDING_DEEP_LINK.lock();
    return std::exchange(*g, std::nullopt);
}

}  // namespace wrenfold::coop::commands
