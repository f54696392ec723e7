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

}  // namespace

Hold::Hold(std::string id, Busy what) : id_(std::move(id)), what_(what) {
    std::lock_guard lock(g_holds_mutex);
    g_holds.emplace(id_, what_);
}

Hold::Hold(std::string id, Busy what, UnlessBusy) : id_(std::move(id)), what_(what) {
    refuse_if_busy(id_, true);
    {
        std::lock_guard lock(g_holds_mutex);
        g_holds.emplace(id_, what_);
    }
    // Asked after the hold is in: of a launch and this, one sees the other.
    if (in_session(id_)) {
        let_go(id_, what_);
        throw busy_refusal(Busy::Launching);
    }
}

Hold::~Hold() { let_go(id_, what_); }

std::optional<Busy> held(std::string_view id) {
    std::lock_guard lock(g_holds_mutex);
    std::optional<Busy> out;
    const auto [first, last] = g_holds.equal_range(id);
    for (auto it = first; it != last; ++it)
        if (!out || it->second == Busy::Installing) out = it->second;
    return out;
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
        case Busy::Changing:
            break;
    }
    return Error("inst.busy.changing", ErrorKind::Invalid);
}

void refuse_if_busy(std::string_view id, bool sessions) {
    if (sessions && in_session(id)) throw busy_refusal(Busy::Launching);
    if (const auto what = held(id)) throw busy_refusal(*what);
}

}  // namespace wrenfold::installation
