#include <gtest/gtest.h>

#include "coop/api.hpp"
#include "coop/model.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::coop::model {
namespace {

template <class T>
std::string read_error(std::string_view text) {
    try {
        (void)json::from_text<T>(text);
    } catch (const json::Error& e) {
        return e.what();
    }
    return "(read)";
}

TEST(CoopRecords, RuntimeReadsDefaultsAndWritesEveryPart) {
    const auto r = json::from_text<LobbyRuntime>(R"({"kind":"loader","mc_version":"1.21","extra":[1]})");
    EXPECT_EQ(r.kind, LobbyKind::Loader);
    EXPECT_TRUE(r.mods.empty());
    EXPECT_EQ(json::to_text(r), R"({"kind":"loader","mc_version":"1.21","loader":null,"modpack":null,"mods":[]})");

    const auto m = json::from_text<ModRef>(R"({"source":"modrinth","project_id":"p","version_id":"v"})");
    EXPECT_EQ(m.kind, ContentKind::Mod);
    EXPECT_EQ(json::to_text(m),
              R"({"source":"modrinth","project_id":"p","version_id":"v","file_name":"","name":"","kind":"mod"})");
    const auto pack = json::from_text<ModpackRef>(R"({"source":"curseforge","project_id":"1","version_id":"2"})");
    EXPECT_EQ(json::to_text(pack),
              R"({"source":"curseforge","project_id":"1","version_id":"2","name":"","icon_url":null})");
    EXPECT_EQ(json::to_text(LoaderRef{LoaderKind::NeoForge, std::nullopt}), R"({"type":"neoforge"})");
}

TEST(CoopRecords, ReadErrorsNameTheProblem) {
    EXPECT_NE(read_error<LobbyRuntime>(R"({"mc_version":"1.21"})").find("kind"), std::string::npos);
    EXPECT_NE(read_error<LobbyRuntime>(R"({"kind":"vanilla"})").find("mc_version"), std::string::npos);
    EXPECT_NE(read_error<LobbyRuntime>(R"({"kind":"vanilla","kind":"loader","mc_version":"1"})").find("duplicate"),
              std::string::npos);
    EXPECT_NE(read_error<LoaderRef>(R"({"type":"Forge"})").find("Forge"), std::string::npos);
    EXPECT_NE(read_error<api::ConnectInfo>(R"({"host":"h","port":70000})"), "(read)");
    EXPECT_EQ(read_error<api::ConnectInfo>(R"({"host":"h","port":0})"), "(read)");
    EXPECT_NE(read_error<api::LobbyInfo>("{}").find("session_id"), std::string::npos);
    EXPECT_NE(read_error<api::CreateLobbyResponse>(
                  R"({"session_id":"s","invite_url":"i","connect":{"host":"h","port":1},"tunnel_control_url":"t",)"
                  R"("runtime":{"kind":"vanilla","mc_version":"1"}})")
                  .find("host_token"),
              std::string::npos);
}

TEST(CoopRecords, StatusAcceptsLowerAndWholeUpperCaseOnly) {
    const std::pair<std::string_view, std::optional<LobbyStatus>> cases[] = {
        {"\"waiting\"", LobbyStatus::Waiting}, {"\"WAITING\"", LobbyStatus::Waiting},
        {"\"serving\"", LobbyStatus::Serving}, {"\"SERVING\"", LobbyStatus::Serving},
        {"\"CLOSED\"", LobbyStatus::Closed},   {"\"Waiting\"", std::nullopt},
        {"\"open\"", std::nullopt},            {"1", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(std::string(text));
        if (want) {
            EXPECT_EQ(json::from_text<LobbyStatus>(text), *want);
            EXPECT_EQ(json::to_text(*want), "\"" + std::string(status_name(*want)) + "\"");
        } else {
            EXPECT_NE(read_error<LobbyStatus>(text), "(read)");
        }
    }
}

TEST(CoopRecords, DescriptorsPoliciesAndVerdicts) {
    EXPECT_EQ(json::to_text(ClientDescriptor{"1.21", std::nullopt, std::nullopt, {}}), R"({"mc_version":"1.21"})");
    EXPECT_EQ(json::to_text(CompatibilityPolicy{}), "{}");
    const auto policy = json::from_text<CompatibilityPolicy>(R"({"mods":null,"loader":"warn","x":1})");
    EXPECT_FALSE(policy.mods);
    EXPECT_EQ(json::to_text(policy), R"({"loader":"warn"})");
    EXPECT_NE(read_error<CompatibilityPolicy>(R"({"mods":1})"), "(read)");

    const auto verdict = json::from_text<Compatibility>(R"({"compatible":false})");
    EXPECT_TRUE(verdict.mismatches.empty());
    EXPECT_FALSE(verdict.checked);
    EXPECT_EQ(json::to_text(Mismatch{"mods", std::nullopt, "a", "warn"}),
              R"({"field":"mods","expected":null,"actual":"a","enforcement":"warn"})");

    EXPECT_EQ(json::to_text(api::CreateLobbyRequest{{"1.21", std::nullopt, std::nullopt, {}}, std::nullopt}),
              R"({"runtime":{"mc_version":"1.21"}})");
    EXPECT_EQ(json::to_text(api::JoinLobbyRequest{}), "{}");

    const auto info = json::from_text<api::LobbyInfo>(
        R"({"session_id":"s","status":"SERVING","runtime":{"kind":"vanilla","mc_version":"1"},"host_name":"h",)"
        R"("connect":{"host":"h","port":1}})");
    EXPECT_TRUE(info.players.empty());
    EXPECT_EQ(info.player_count, 0u);
    EXPECT_FALSE(info.max_players);
    EXPECT_FALSE(info.invite_url);
    EXPECT_EQ(info.compatibility, CompatibilityPolicy{});
}

TEST(CoopRecords, TunnelStatesAndSnapshotKeys) {
    EXPECT_EQ(json::to_text(TunnelState::disconnected()), R"({"state":"disconnected"})");
    EXPECT_EQ(json::to_text(TunnelState::connecting()), R"({"state":"connecting"})");
    EXPECT_EQ(json::to_text(TunnelState::connected(3)), R"({"state":"connected","players":3})");
    EXPECT_EQ(json::to_text(TunnelState::failed("reconnecting")), R"({"state":"failed","reason":"reconnecting"})");
    EXPECT_EQ(TunnelState::connected(2), TunnelState::connected(2));
    EXPECT_NE(TunnelState::connected(2), TunnelState::connected(3));
    EXPECT_NE(TunnelState::failed("a"), TunnelState::failed("b"));

    LobbySnapshot s;
    s.role = "player";
    s.session_id = "abc";
    s.runtime.mc_version = "1.21";
    EXPECT_EQ(json::to_text(s),
              R"({"role":"player","session_id":"abc","server_address":"","host_name":"","status":"waiting",)"
              R"("players":[],"player_count":0,"runtime":{"kind":"vanilla","mc_version":"1.21","loader":null,)"
              R"("modpack":null,"mods":[]},"compatibility":{},"game_running":false,"tunnel":{"state":"disconnected"}})");
}

}  // namespace
}  // namespace wrenfold::coop::model
