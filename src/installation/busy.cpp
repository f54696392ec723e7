#include "installation/busy.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "platform/sync/guarded.hpp"

namespace wrenfold::installation {

namespace {

std::mutex g_holds_mutex;
std::multimap<std::string, Busy, std::less<>> g_holds;  // under g_holds_mutex

sync::Guarded<std::function<bool(std::string_view)>> g_session_check;

void let_go(const std::string& id, Busy what) {
    std::lock_guard lock(g_holds_mutex);
    const auto [first, last] = g_holds.equal_range(id);
    for (auto it = first; it != last; ++it)
        if (it->second == what) {
            g_holds.erase(it);
            return;
        }
}

// Which of two holds goes first in an answer: an install, then a change, then a copy.
int rank(Busy what) {
    switch (what) {
        case Busy::Installing:
            return 0;
        case Busy::Changing:
            return 1;
        case Busy::Copying:
            return 2;
        case Busy::Launching:
            break;
    }
    return 3;
}

// The hold on `id` that stands in the way of `what`, if any (under
// g_holds_mutex): copies stand beside copies, everything else alone.
std::optional<Busy> in_the_way(std::string_view id, std::optional<Busy> what) {
    std::optional<Busy> out;
    const auto [first, last] = g_holds.equal_range(id);
    for (auto it = first; it != last; ++it) {
        if (what == Busy::Copying && it->second == Busy::Copying) continue;
        if (!out || rank(it->second) < rank(*out)) out = it->second;
    }
    return out;
}

}  // namespace

Hold::Hold(std::string id, Busy what) : id_(std::move(id)), what_(what) {
    std::lock_guard lock(g_holds_mutex);
    g_holds.emplace(id_, what_);
}

Hold::Hold(std::string id, Busy what, UnlessBusy) : id_(std::move(id)), what_(what) {
    const bool asks_sessions = what_ != Busy::Copying;
    if (asks_sessions && in_session(id_)) throw busy_refusal(Busy::Launching);
    {
        // Asked and held in one step: of two arriving together, the second sees the first.
        std::lock_guard lock(g_holds_mutex);
        if (const auto other = in_the_way(id_, what_)) throw busy_refusal(*other);
        g_holds.emplace(id_, what_);
    }
    // Asked after the hold is in: of a launch and this, one sees the other.
    if (asks_sessions && in_session(id_)) {
        let_go(id_, what_);
        throw busy_refusal(Busy::Launching);
    }
}

Hold::~Hold() { let_go(id_, what_); }

std::optional<Busy> held(std::string_view id) {
    std::lock_guard lock(g_holds_mutex);
    // Asked as a copy would be: other copies are not in the way.
    return in_the_way(id, Busy::Copying);
}

void set_session_check(std::function<bool(std::string_view installation_id)> check) {
    *g_session_check.lock() = std::move(check);
}

bool in_session(std::string_view id) {
    const auto check = *g_session_check.lock();
    return check && check(id);
}

Error busy_refusal(Busy what) {
    switch (what) {
        case Busy::Launching:
            return Error("inst.busy.launching", ErrorKind::Invalid);
        case Busy::Installing:
            return Error("inst.busy.installing", ErrorKind::Invalid);
        case Busy::Copying:
            return Error("inst.busy.copying", ErrorKind::Invalid);
        case Busy::Changing:
            break;
    }
    return Error("inst.busy.changing", ErrorKind::Invalid);
}

void refuse_if_busy(std::string_view id, Asking who) {
    if (who == Asking::Removal && in_session(id)) throw busy_refusal(Busy::Launching);
    std::optional<Busy> what;
    {
        std::lock_guard lock(g_holds_mutex);
        what = in_the_way(id, std::nullopt);
    }
    if (what && (who == Asking::Removal || what != Busy::Copying)) throw busy_refusal(*what);
}

}  // namespace wrenfold::installation
