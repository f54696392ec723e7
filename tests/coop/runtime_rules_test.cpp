#include <gtest/gtest.h>

#include "coop/api.hpp"
#include "coop/runtime.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::coop::runtime {
namespace {

using installation::model::LinkedModpack;
using installation::model::LoaderType;
using installation::model::Modloader;
using model::LobbyKind;
using model::LoaderKind;

Installation inst(std::string id, std::string version, std::optional<LoaderType> loader = std::nullopt,
                  std::optional<std::string> loader_version = std::nullopt) {
    Installation i;
    i.id = std::move(id);
    i.version = std::move(version);
    if (loader) i.modloader = Modloader{*loader, std::move(loader_version)};
    return i;
}

Installation linked(std::string id, std::string version, std::string project, std::string pack_version) {
    Installation i = inst(std::move(id), std::move(version), LoaderType::Fabric);
    i.linked_modpack = LinkedModpack{.source = "modrinth", .project_id = project, .version_id = pack_version,
                                     .name = "Pack"};
    return i;
}

ModRef ref(std::string source, std::string project, std::string version) {
    return ModRef{std::move(source), std::move(project), std::move(version), "", "", model::ContentKind::Mod};
}

LobbyRuntime lobby(LobbyKind kind, std::string version, std::optional<LoaderKind> loader = std::nullopt,
                   std::vector<ModRef> mods = {}) {
    LobbyRuntime r;
    r.kind = kind;
    r.mc_version = std::move(version);
    if (loader) r.loader = model::LoaderRef{*loader, std::nullopt};
    r.mods = std::move(mods);
    return r;
}

TEST(CoopRules, VersionsAndContentKeys) {
    EXPECT_TRUE(versions_equal(" 1.21\t", "1.21"));
    EXPECT_TRUE(versions_equal("1.21-RC1", "1.21-rc1"));
    EXPECT_FALSE(versions_equal("1.21-rc1", "1.21"));
    const std::vector<ModRef> local{ref("modrinth", "Sodium", "1.0")};
    EXPECT_TRUE(is_present(ref("Modrinth", "Sodium", " 1.0 "), local));
    EXPECT_TRUE(is_present(ref("MODRINTH", "Sodium", "1.0"), local));
    EXPECT_FALSE(is_present(ref("modrinth", "sodium", "1.0"), local));
    EXPECT_FALSE(is_present(ref("modrinth", "Sodium", "1.1"), local));
    // An entry of the same key at another version does not end the search.
    EXPECT_TRUE(is_present(ref("modrinth", "Sodium", "1.1"),
                           {ref("modrinth", "Sodium", "1.0"), ref("modrinth", "Sodium", "1.1")}));
    EXPECT_FALSE(is_present(ref("modrinth", "Sodium", "1.0"), {}));
}

TEST(CoopRules, HostAndClientDescriptions) {
    const std::vector<ModRef> shared{ref("modrinth", "a", "1")};
    EXPECT_EQ(json::to_text(describe_host(inst("v", "1.21"), shared)),
              R"({"mc_version":"1.21","loader":{"type":"vanilla"}})");
    EXPECT_EQ(json::to_text(describe_host(inst("f", "1.21", LoaderType::Fabric, "0.16"), shared)),
              R"({"mc_version":"1.21","loader":{"type":"fabric","version":"0.16"},"mods":[{"source":"modrinth",)"
              R"("project_id":"a","version_id":"1","file_name":"","name":"","kind":"mod"}]})");
    const auto pack = describe_host(linked("p", "1.21", "proj", "v1"), shared);
    EXPECT_TRUE(pack.mods.empty());
    EXPECT_EQ(pack.modpack->project_id, "proj");
    EXPECT_EQ(describe_client(inst("v", "1.21"), shared).mods, shared);

    auto r = lobby(LobbyKind::Loader, "1.21", LoaderKind::Quilt, shared);
    const auto intent = describe_intent(r);
    EXPECT_EQ(intent.loader->type, LoaderKind::Quilt);
    EXPECT_EQ(intent.mods, shared);
    r.loader.reset();
    EXPECT_FALSE(describe_intent(r).loader);
}

TEST(CoopRules, SatisfiesAcceptsAndPicks) {
    const auto sodium = ref("modrinth", "sodium", "2");
    const auto forge_lobby = lobby(LobbyKind::Loader, "1.20.1", LoaderKind::Forge, {sodium});
    const auto forge = inst("forge", "1.20.1", LoaderType::Forge, "47.2");
    EXPECT_TRUE(satisfies(forge, {ref("Modrinth", "sodium", "2")}, forge_lobby));
    EXPECT_FALSE(satisfies(forge, {ref("modrinth", "sodium", "1")}, forge_lobby));
    EXPECT_TRUE(accepts_mods_for(forge, forge_lobby));
    EXPECT_FALSE(satisfies(inst("fabric", "1.20.1", LoaderType::Fabric), {sodium}, forge_lobby));

    const auto vanilla_lobby = lobby(LobbyKind::Vanilla, "1.21");
    const auto fabric = inst("fabric", "1.21", LoaderType::Fabric);
    const auto plain = inst("plain", " 1.21");
    EXPECT_TRUE(satisfies(fabric, {}, vanilla_lobby));
    EXPECT_FALSE(accepts_mods_for(fabric, vanilla_lobby));
    EXPECT_EQ(pick_installation(vanilla_lobby, {{fabric, {}}, {plain, {}}})->id, "plain");
    EXPECT_EQ(pick_installation(vanilla_lobby, {{fabric, {}}})->id, "fabric");
    EXPECT_FALSE(pick_installation(vanilla_lobby, {}));
    EXPECT_FALSE(pick_installation(vanilla_lobby, {{inst("old", "1.20"), {}}}));

    auto pack_lobby = lobby(LobbyKind::Modpack, "1.21");
    pack_lobby.modpack = model::ModpackRef{"MODRINTH", "proj", "v1", "", std::nullopt};
    EXPECT_TRUE(satisfies(linked("a", "1.21", "proj", "v1"), {}, pack_lobby));
    EXPECT_FALSE(satisfies(linked("b", "1.21", "proj", "v2"), {}, pack_lobby));
    EXPECT_FALSE(satisfies(fabric, {}, pack_lobby));
    EXPECT_FALSE(accepts_mods_for(linked("c", "1.20.1", "proj", "v1"),
                                  lobby(LobbyKind::Loader, "1.20.1", LoaderKind::Fabric)));
}

TEST(CoopRules, NewInstallationsForLobbies) {
    const auto plain = installation_for(lobby(LobbyKind::Vanilla, "1.21", LoaderKind::Vanilla));
    EXPECT_EQ(plain.name, "Co-op 1.21");
    EXPECT_EQ(plain.version, "1.21");
    EXPECT_FALSE(plain.modloader);
    const auto neo = installation_for(lobby(LobbyKind::Loader, "1.21", LoaderKind::NeoForge));
    EXPECT_EQ(neo.name, "Co-op 1.21 NeoForge");
    ASSERT_TRUE(neo.modloader);
    EXPECT_EQ(neo.modloader->type, LoaderType::NeoForge);
    EXPECT_FALSE(neo.modloader->version);
}

TEST(CoopRules, RejectionKeys) {
    const auto response = [](std::optional<std::string> reason, std::string mismatches) {
        return json::from_text<api::JoinLobbyResponse>(
            R"({"joined":false,"status":"waiting","runtime":{"kind":"vanilla","mc_version":"1"},)"
            R"("compatibility":{"compatible":false,"mismatches":)" +
            mismatches + "}" + (reason ? R"(,"reason":")" + *reason + "\"" : std::string()) + "}");
    };
    const auto m = [](std::string field, std::string level) {
        return R"({"field":")" + field + R"(","enforcement":")" + level + R"("})";
    };
    const std::pair<api::JoinLobbyResponse, std::string> cases[] = {
        {response("LOBBY_FULL", "[]"), "lobby.error.full"},
        {response("lobby_full", "[]"), "lobby.error.incompatible"},
        {response(std::nullopt, "[" + m("mods", "block") + "]"), "lobby.error.modsMismatch"},
        {response(std::nullopt, "[" + m("loader_version", "block") + "]"), "lobby.error.loaderMismatch"},
        {response(std::nullopt, "[" + m("modpack_version", "block") + "]"), "lobby.error.modpackMismatch"},
        {response(std::nullopt, "[" + m("mods", "warn") + "," + m("mc_version", "block") + "]"),
         "lobby.error.mcVersionMismatch"},
        {response(std::nullopt, "[" + m("mods", "Block") + "]"), "lobby.error.incompatible"},
        {response(std::nullopt, "[" + m("java", "block") + "," + m("mods", "block") + "]"),
         "lobby.error.incompatible"},
    };
    for (const auto& [r, key] : cases) EXPECT_EQ(rejection_key(r), key);
}

TEST(CoopRules, TheIndexedEntriesAnswerAsTheSingleLookup) {
    const std::vector<ModRef> local{ref("Modrinth", "abc", " 1.0-Beta "), ref("curseforge", "123", "7"),
                                    ref("modrinth", "Dup", "2"), ref("modrinth", "Dup", "3")};
    const PresentEntries present(local);
    for (const auto& wanted : {ref("modrinth", "abc", "1.0-beta"), ref("MODRINTH", "abc", "1.0-BETA\t"),
                               ref("modrinth", "ABC", "1.0-beta"), ref("modrinth", "abc", "1.0"),
                               ref("curseforge", "123", "7"), ref("modrinth", "123", "7"), ref("modrinth", "Dup", "3"),
                               ref("modrinth", "Dup", "4"), ref("", "", "")}) {
        SCOPED_TRACE(content_key(wanted) + " " + wanted.version_id);
        EXPECT_EQ(present.contains(wanted), is_present(wanted, local));
    }
    EXPECT_TRUE(present.contains(ref("MODRINTH", "abc", "1.0-BETA")));
    EXPECT_FALSE(present.contains(ref("modrinth", "ABC", "1.0-beta")));
}

}  // namespace
}  // namespace wrenfold::coop::runtime
