/*
 * Reports that there is no legacy backend session and passes changes of the backend account on as
 * a window event.
 */
#include "profile/legacy_session.hpp"

#include "util/window/window.hpp"

namespace wrenfold::profile::legacy_session {

std::optional<WrenfoldProfile> take_legacy_session() {
    return std::nullopt;
}

void emit_changed(const std::optional<WrenfoldAccount>& account) {
    util::window::emit("wrenfold:changed", account);
}

}  // namespace wrenfold::profile::legacy_session
