#include "coop/model.hpp"

#include <array>

namespace wrenfold::coop::model {

std::string_view status_name(LobbyStatus s) {
    switch (s) {
        case LobbyStatus::Waiting:
            return "waiting";
        case LobbyStatus::Serving:
            return "serving";
        case LobbyStatus::Closed:
            return "closed";
    }
    return "waiting";
}

}  // namespace wrenfold::coop::model

namespace wrenfold::json {

using coop::model::LobbyStatus;
using coop::model::TunnelState;

LobbyStatus Codec<LobbyStatus>::read(const Value& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    static constexpr std::array<std::pair<LobbyStatus, std::string_view>, 3> kUpper{
        {{LobbyStatus::Waiting, "WAITING"}, {LobbyStatus::Serving, "SERVING"}, {LobbyStatus::Closed, "CLOSED"}}};
    for (const auto& [status, upper] : kUpper)
        if (v.as_string() == coop::model::status_name(status) || v.as_string() == upper) return status;
    throw Error(fmt::format("unknown variant `{}`, expected one of `waiting`, `serving`, `closed`", v.as_string()));
}

void Codec<LobbyStatus>::write(Writer& w, LobbyStatus s) {
    w.valid_string(coop::model::status_name(s));
}

TunnelState Codec<TunnelState>::read(const Value& v) {
    if (!v.is_object()) invalid_type(v, "a tunnel state");
    const Value* state = v.find("state");
    if (!state || !state->is_string()) throw Error("missing field `state`");
    const std::string& s = state->as_string();
    if (s == "disconnected") return TunnelState::disconnected();
    if (s == "connecting") return TunnelState::connecting();
    if (s == "connected") {
        const Value* players = v.find("players");
        if (!players) throw Error("missing field `players`");
        return TunnelState::connected(json::read<std::uint32_t>(*players));
    }
    if (s == "failed") {
        const Value* reason = v.find("reason");
        if (!reason) throw Error("missing field `reason`");
        return TunnelState::failed(json::read<std::string>(*reason));
    }
    throw Error(fmt::format(
        "unknown variant `{}`, expected one of `disconnected`, `connecting`, `connected`, `failed`", s));
}

void Codec<TunnelState>::write(Writer& w, const TunnelState& s) {
    w.begin_object();
    w.valid_key("state");
    switch (s.kind) {
        case TunnelState::Kind::Disconnected:
            w.valid_string("disconnected");
            break;
        case TunnelState::Kind::Connecting:
            w.valid_string("connecting");
            break;
        case TunnelState::Kind::Connected:
            w.valid_string("connected");
            w.valid_key("players");
            w.unsigned_integer(s.players);
            break;
        case TunnelState::Kind::Failed:
            w.valid_string("failed");
            w.valid_key("reason");
            w.string(s.reason);
            break;
    }
    w.end_object();
}

}  // namespace wrenfold::json
