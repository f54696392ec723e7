/*
 * Decides, when a game session ends, whether the pending rollback record is kept and marked or
 * cleared. A crash inside the window takes the first path and returns early, so clearing and
 * pruning are reached only on the other one.
 */
#include "installation/snapshot/session_note.hpp"

#include "installation/snapshot/pending.hpp"
#include "installation/snapshot/records.hpp"
#include "util/window/window.hpp"

namespace wrenfold::installation::snapshot {

bool within_rollback_window(std::uint64_t now, std::uint64_t applied_at) {
    // Unsigned subtraction would wrap after a clock set back: now 4000 and applied_at 5000 give 0
    // here, not a huge age.
    const std::uint64_t since = now > applied_at ? now - applied_at : 0;
    return since <= kRollbackWindowMs;
}

boost::asio::awaitable<void> note_session_ended(std::string installation_id, bool crashed,
                                                std::optional<std::string> failure) {
    std::string read_id = installation_id;
    auto pending = co_await read_pending(std::move(read_id));
    if (!pending) co_return;
    const std::uint64_t now = now_ms();
    if (crashed && within_rollback_window(now, pending->applied_at)) {
        pending->crashed_at = now;
        pending->failure = std::move(failure);
        PendingRollback record = *pending;
        // Written before the event goes out, so a failed emit, swallowed below, leaves the mark in
        // place.
        co_await write_pending(std::move(record));
        try {
            util::window::emit("modpack:update_failed", *pending);
        } catch (const std::exception&) {
        }
        co_return;
    }
    std::string clear_id = installation_id;
    co_await clear_pending(std::move(clear_id));
    std::string prune_id = installation_id;
    co_await prune(std::move(prune_id));
}

}  // namespace wrenfold::installation::snapshot
