#pragma once

// The records of co-op play, with the same JSON form on the co-op service's
// REST API, the lobby WebSocket and the user interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/codec.hpp"

namespace wrenfold::coop::model {

// What kind of build a lobby runs; only the service decides it.
enum class LobbyKind { Vanilla, Loader, Modpack };
constexpr auto json_enum(LobbyKind*) {
    return json::strict_enum<LobbyKind>(
        {{LobbyKind::Vanilla, "vanilla"}, {LobbyKind::Loader, "loader"}, {LobbyKind::Modpack, "modpack"}});
}

enum class LoaderKind { Vanilla, Fabric, Forge, NeoForge, Quilt };
constexpr auto json_enum(LoaderKind*) {
    return json::strict_enum<LoaderKind>({{LoaderKind::Vanilla, "vanilla"},
                                          {LoaderKind::Fabric, "fabric"},
                                          {LoaderKind::Forge, "forge"},
                                          {LoaderKind::NeoForge, "neoforge"},
                                          {LoaderKind::Quilt, "quilt"}});
}

enum class ContentKind { Mod, ResourcePack, Shader };
constexpr auto json_enum(ContentKind*) {
    return json::strict_enum<ContentKind>(
        {{ContentKind::Mod, "mod"}, {ContentKind::ResourcePack, "resourcepack"}, {ContentKind::Shader, "shader"}});
}

// Written in lower case; read in lower case or as the whole word in upper
// case (the service's older spelling). Its codec is below.
enum class LobbyStatus { Waiting, Serving, Closed };

// "waiting", "serving", "closed".
std::string_view status_name(LobbyStatus s);

struct LoaderRef {
    LoaderKind type = LoaderKind::Vanilla;
    std::optional<std::string> version;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "LoaderRef";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&LoaderRef::type>("type").required(),
                          field<&LoaderRef::version>("version").omit_if_absent()};
    }
    bool operator==(const LoaderRef&) const = default;
};

struct ModpackRef {
    std::string source;
    std::string project_id;
    std::string version_id;
    std::string name;
    std::optional<std::string> icon_url;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "ModpackRef";
    static constexpr auto json_fields() {
        using json::field;
        using M = ModpackRef;
        return std::tuple{field<&M::source>("source").required(), field<&M::project_id>("project_id").required(),
                          field<&M::version_id>("version_id").required(), field<&M::name>("name"),
                          field<&M::icon_url>("icon_url")};
    }
    bool operator==(const ModpackRef&) const = default;
};

// One shared content file by its provider coordinates.
struct ModRef {
    std::string source;
    std::string project_id;
    std::string version_id;
    std::string file_name;
    std::string name;
    ContentKind kind = ContentKind::Mod;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "ModRef";
    static constexpr auto json_fields() {
        using json::field;
        using M = ModRef;
        return std::tuple{field<&M::source>("source").required(), field<&M::project_id>("project_id").required(),
                          field<&M::version_id>("version_id").required(), field<&M::file_name>("file_name"),
                          field<&M::name>("name"), field<&M::kind>("kind")};
    }
    bool operator==(const ModRef&) const = default;
};

// What a lobby runs, as the service states it.
struct LobbyRuntime {
    LobbyKind kind = LobbyKind::Vanilla;
    std::string mc_version;
    std::optional<LoaderRef> loader;
    std::optional<ModpackRef> modpack;
    std::vector<ModRef> mods;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "LobbyRuntime";
    static constexpr auto json_fields() {
        using json::field;
        using R = LobbyRuntime;
        return std::tuple{field<&R::kind>("kind").required(), field<&R::mc_version>("mc_version").required(),
                          field<&R::loader>("loader"), field<&R::modpack>("modpack"), field<&R::mods>("mods")};
    }
    bool operator==(const LobbyRuntime&) const = default;
};

// What a host offers or a joining player has; only ever written.
struct RuntimeRequest {
    std::string mc_version;
    std::optional<LoaderRef> loader;
    std::optional<ModpackRef> modpack;
    std::vector<ModRef> mods;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "RuntimeRequest";
    static constexpr auto json_fields() {
        using json::field;
        using R = RuntimeRequest;
        return std::tuple{field<&R::mc_version>("mc_version"), field<&R::loader>("loader").omit_if_absent(),
                          field<&R::modpack>("modpack").omit_if_absent(), field<&R::mods>("mods").omit_if_empty()};
    }
    bool operator==(const RuntimeRequest&) const = default;
};
using ClientDescriptor = RuntimeRequest;

// One enforcement level per aspect, as text agreed between the page and the
// service; forwarded unchanged.
struct CompatibilityPolicy {
    std::optional<std::string> mc_version;
    std::optional<std::string> loader;
    std::optional<std::string> modpack;
    std::optional<std::string> mods;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "CompatibilityPolicy";
    static constexpr auto json_fields() {
        using json::field;
        using P = CompatibilityPolicy;
        return std::tuple{field<&P::mc_version>("mc_version").omit_if_absent(),
                          field<&P::loader>("loader").omit_if_absent(),
                          field<&P::modpack>("modpack").omit_if_absent(), field<&P::mods>("mods").omit_if_absent()};
    }
    bool operator==(const CompatibilityPolicy&) const = default;
};

struct Mismatch {
    std::string field;
    std::optional<std::string> expected;
    std::optional<std::string> actual;
    std::string enforcement;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "Mismatch";
    static constexpr auto json_fields() {
        using json::field;
        using M = Mismatch;
        return std::tuple{json::field<&M::field>("field").required(), field<&M::expected>("expected"),
                          field<&M::actual>("actual"), field<&M::enforcement>("enforcement").required()};
    }
    bool operator==(const Mismatch&) const = default;
};

// The service's verdict on a join.
struct Compatibility {
    bool compatible = false;
    std::vector<Mismatch> mismatches;
    bool checked = false;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "Compatibility";
    static constexpr auto json_fields() {
        using json::field;
        using C = Compatibility;
        return std::tuple{field<&C::compatible>("compatible").required(), field<&C::mismatches>("mismatches"),
                          field<&C::checked>("checked")};
    }
    bool operator==(const Compatibility&) const = default;
};

struct LobbyPlayer {
    std::string name;
    std::string uuid;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "LobbyPlayer";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&LobbyPlayer::name>("name").required(),
                          field<&LobbyPlayer::uuid>("uuid").required()};
    }
    bool operator==(const LobbyPlayer&) const = default;
};

// The host tunnel's state as the page sees it: {"state":"disconnected"},
// {"state":"connecting"}, {"state":"connected","players":n} or
// {"state":"failed","reason":text}. Written only; its codec is below.
struct TunnelState {
    enum class Kind { Disconnected, Connecting, Connected, Failed };
    Kind kind = Kind::Disconnected;
    std::uint32_t players = 0;  // connected only
    std::string reason;         // failed only

    static TunnelState disconnected() { return {}; }
    static TunnelState connecting() { return {Kind::Connecting, 0, {}}; }
    static TunnelState connected(std::uint32_t players) { return {Kind::Connected, players, {}}; }
    static TunnelState failed(std::string reason) { return {Kind::Failed, 0, std::move(reason)}; }

    // Only the fields of the state itself count.
    bool operator==(const TunnelState& o) const {
        if (kind != o.kind) return false;
        if (kind == Kind::Connected) return players == o.players;
        if (kind == Kind::Failed) return reason == o.reason;
        return true;
    }
};

// What the page knows of the active lobby. It holds no token, no tunnel
// address, no LAN port and no task.
struct LobbySnapshot {
    std::string role;  // "host" or "player"
    std::string session_id;
    std::optional<std::string> invite_url;
    std::string server_address;
    std::string host_name;
    LobbyStatus status = LobbyStatus::Waiting;
    std::vector<LobbyPlayer> players;
    std::uint32_t player_count = 0;
    std::optional<std::uint32_t> connected_players;
    LobbyRuntime runtime;
    CompatibilityPolicy compatibility;
    std::optional<std::uint32_t> max_players;
    std::optional<std::string> installation_id;
    bool game_running = false;
    TunnelState tunnel;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "LobbySnapshot";
    static constexpr auto json_fields() {
        using json::field;
        using S = LobbySnapshot;
        return std::tuple{field<&S::role>("role"),
                          field<&S::session_id>("session_id"),
                          field<&S::invite_url>("invite_url").omit_if_absent(),
                          field<&S::server_address>("server_address"),
                          field<&S::host_name>("host_name"),
                          field<&S::status>("status"),
                          field<&S::players>("players"),
                          field<&S::player_count>("player_count"),
                          field<&S::connected_players>("connected_players").omit_if_absent(),
                          field<&S::runtime>("runtime"),
                          field<&S::compatibility>("compatibility"),
                          field<&S::max_players>("max_players").omit_if_absent(),
                          field<&S::installation_id>("installation_id").omit_if_absent(),
                          field<&S::game_running>("game_running"),
                          field<&S::tunnel>("tunnel")};
    }
    bool operator==(const LobbySnapshot&) const = default;
};

}  // namespace wrenfold::coop::model

namespace wrenfold::json {

template <>
struct Codec<coop::model::LobbyStatus> {
    static coop::model::LobbyStatus read(const Value& v);
    static void write(Writer& w, coop::model::LobbyStatus s);
};

template <>
struct Codec<coop::model::TunnelState> {
    static coop::model::TunnelState read(const Value& v);
    static void write(Writer& w, const coop::model::TunnelState& s);
};

}  // namespace wrenfold::json
