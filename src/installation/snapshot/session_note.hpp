#pragma once

// What the end of a game session means for the last modpack update of its
// installation: a crash soon after the update offers the rollback, anything
// else confirms the update.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace wrenfold::installation::snapshot {

// How long after an update a crash still offers the rollback: 72 hours.
inline constexpr std::uint64_t kRollbackWindowMs = 259'200'000;

// Whether a crash at `now` falls in the rollback window of an update applied
// at `applied_at` (one in the future counts as just applied).
bool within_rollback_window(std::uint64_t now, std::uint64_t applied_at);

// With a pending record for the installation: a crash within the window marks
// it (crashed_at, failure) and sends "modpack:update_failed" with it; a clean
// end or a later crash removes it and prunes old snapshots. Without a record
// (or with an unreadable one) nothing happens. Never fails.
boost::asio::awaitable<void> note_session_ended(std::string installation_id, bool crashed,
                                                std::optional<std::string> failure);

}  // namespace wrenfold::installation::snapshot
