#include "coop/commands/deep_link.hpp"

#include "platform/sync/guarded.hpp"

namespace wrenfold::coop::commands {

namespace {
sync::Guarded<std::optional<std::string>>& pending() {
    static sync::Guarded<std::optional<std::string>> PENDING_DEEP_LINK;
    return PENDING_DEEP_LINK;
}
}  // namespace

void set_pending_deep_link(std::string session_id) {
    pending().replace(std::move(session_id));
}

std::optional<std::string> take_pending_deep_link() {
    auto g = pending().lock();
    return std::exchange(*g, std::nullopt);
}

}  // namespace wrenfold::coop::commands
