#pragma once

// Co-op join links ("wrenfold://join/<id>" or "wrenfold://join?session=<id>"):
// recognising them, and keeping the session id until the page takes it.

#include <optional>
#include <string>
#include <string_view>

#include "platform/sync/guarded.hpp"

namespace wrenfold::coop {

// The session id of the last accepted join link that the page has not taken.
extern sync::Guarded<std::optional<std::string>> PENDING_DEEP_LINK;

// A session id as the co-op service writes it: trimmed, ASCII lower case,
// 10 to 64 characters of a-z and 0-9; nothing otherwise.
std::optional<std::string> normalize_session_id(std::string_view candidate);

// The normalised session id of a co-op join link, or nothing for any other
// URL. The first path segment wins over the "session" query parameter.
std::optional<std::string> parse_join_url(std::string_view url);

// Keeps the id as the pending link, and tells a started page at once with
// "coop:deep_link".
void handle_deep_link(const std::string& session_id);

}  // namespace wrenfold::coop
