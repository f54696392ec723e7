#include "test_paths.hpp"
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "coop/servers_dat.hpp"
#include "installation/model.hpp"
#include "platform/json/value.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::coop::servers_dat {
namespace {

namespace fs = std::filesystem;

const fs::path kPeers = fs::path(::wrenfold::testing::test_dir()) / "support" / "node";

// Runs the independent NBT peer (prismarine-nbt) and returns what it printed.
std::string peer(const std::string& mode, const fs::path& file, const fs::path& out) {
    const std::string cmd = "node " + (kPeers / "servers_dat.js").string() + " " + mode + " '" + file.string() +
                            "' > '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return testing::read_file(out);
}

// The entries of the peer's typed JSON form, as (name, ip, other tags).
struct Entry {
    std::string name, ip;
    json::Value tags;
};
std::vector<Entry> entries(const std::string& typed) {
    const auto root = json::parse(typed);
    const auto* servers = root.find("value")->find("servers");
    EXPECT_EQ(servers->find("type")->as_string(), "list");
    const auto* list = servers->find("value");
    EXPECT_EQ(list->find("type")->as_string(), "compound");
    std::vector<Entry> out;
    for (const auto& e : list->find("value")->items()) {
        EXPECT_EQ(e.find("name")->find("type")->as_string(), "string");
        // An "ip" of another type shows as its type.
        const auto* ip = e.find("ip");
        const std::string ip_text =
            ip->find("type")->as_string() == "string" ? ip->find("value")->as_string() : "(" + ip->find("type")->as_string() + ")";
        out.push_back({e.find("name")->find("value")->as_string(), ip_text, e});
    }
    return out;
}

class ServersDatPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kPeers / "node_modules" / "prismarine-nbt"))
            << "the test peers are not installed: run scripts/setup.sh (npm ci in tests/support/node)";
    }
    testing::TempDir tmp{"servers-dat"};
};

TEST_F(ServersDatPeer, WhatTheLauncherWritesTheIndependentReaderReads) {
    upsert_server_at(tmp / "game", "one.example", "One");
    upsert_server_at(tmp / "game", "two.example:25566", "Два");
    const auto list = entries(peer("read", tmp / "game" / "servers.dat", tmp / "out.json"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Два");
    EXPECT_EQ(list[0].ip, "two.example:25566");
    EXPECT_EQ(list[1].name, "One");
    EXPECT_EQ(json::to_text(*list[1].tags.find("hidden")), R"({"type":"byte","value":0})");
}

TEST_F(ServersDatPeer, WhatTheIndependentWriterWritesTheLauncherReadsAndKeeps) {
    fs::create_directories(tmp / "game");
    peer("write", tmp / "game" / "servers.dat", tmp / "none.txt");
    upsert_server_at(tmp / "game", "127.0.0.1", "Home");
    upsert_server_at(tmp / "game", "new.example", "New");
    const auto list = entries(peer("read", tmp / "game" / "servers.dat", tmp / "out.json"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ip, "new.example");
    EXPECT_EQ(list[1].name, "Home");
    EXPECT_EQ(json::to_text(*list[1].tags.find("hidden")), R"({"type":"byte","value":1})");
    EXPECT_EQ(list[2].name, "Сервер");
    EXPECT_EQ(json::to_text(*list[2].tags.find("icon")), R"({"type":"string","value":"iVBORw0KGgo="})");
    EXPECT_EQ(json::to_text(*list[2].tags.find("acceptTextures")), R"({"type":"byte","value":1})");
}

std::vector<std::string> ips(const std::vector<Entry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.ip);
    return out;
}

std::string tag(const Entry& e, const char* name) {
    const auto* t = e.tags.find(name);
    return t ? json::to_text(*t) : "(none)";
}

TEST_F(ServersDatPeer, AnUpsertMovesTheEntryToTheFrontKeepingItsTagsAndDropsOtherRootTags) {
    const fs::path file = tmp / "game" / "servers.dat";
    fs::create_directories(tmp / "game");
    peer("many", file, tmp / "none.txt");
    upsert_server_at(tmp / "game", "127.0.0.1", "Renamed");
    // Another letter case is another server.
    upsert_server_at(tmp / "game", "MC.example:25565", "Upper");
    const std::string typed = peer("read", file, tmp / "out.json");
    const auto list = entries(typed);
    EXPECT_EQ(ips(list), (std::vector<std::string>{"MC.example:25565", "127.0.0.1", "aaa.relay.example",
                                                   "mc.example:25565", "bbb.relay.example", "myrelay.example",
                                                   "(int)"}));
    EXPECT_EQ(list[0].name, "Upper");
    EXPECT_EQ(tag(list[0], "hidden"), R"({"type":"byte","value":0})");
    EXPECT_EQ(list[1].name, "Renamed");
    EXPECT_EQ(tag(list[1], "hidden"), R"({"type":"byte","value":1})");
    EXPECT_EQ(tag(list[1], "icon"), R"({"type":"string","value":"ICON3"})");
    EXPECT_EQ(tag(list[3], "acceptTextures"), R"({"type":"byte","value":1})");
    EXPECT_EQ(tag(list[4], "hidden"), "(none)");
    EXPECT_EQ(json::parse(typed).find("value")->find("lastServer"), nullptr);
    EXPECT_FALSE(fs::exists(tmp / "game" / "servers.dat.tmp"));
}

TEST_F(ServersDatPeer, ACoopUpsertRemovesStaleRelayEntriesOnly) {
    const fs::path game = tmp / "game";
    fs::create_directories(game);
    peer("many", game / "servers.dat", tmp / "none.txt");
    auto inst = installation::model::Installation::make("Coop", "1.21");
    inst.game_directory = game.string();

    // An empty suffix names no relay: nothing is removed.
    TEST_set_relay_host_suffix("");
    upsert_coop_server(inst, "ccc.relay.example", "First");
    EXPECT_EQ(entries(peer("read", game / "servers.dat", tmp / "out.json")).size(), 7u);

    // Given without its dot, the suffix still matches whole labels only.
    TEST_set_relay_host_suffix("relay.example");
    EXPECT_EQ(relay_host_suffix(), ".relay.example");
    upsert_coop_server(inst, "ddd.relay.example", "Pack");
    upsert_coop_server(inst, "ddd.relay.example", "Pack 2");
    TEST_set_relay_host_suffix(std::nullopt);
    const auto list = entries(peer("read", game / "servers.dat", tmp / "out.json"));
    EXPECT_EQ(ips(list), (std::vector<std::string>{"ddd.relay.example", "mc.example:25565", "127.0.0.1",
                                                   "myrelay.example", "(int)"}));
    EXPECT_EQ(list[0].name, "Wrenfold: Pack 2");
    EXPECT_EQ(tag(list[0], "hidden"), R"({"type":"byte","value":0})");
    EXPECT_EQ(list[2].name, "Home");
}

TEST_F(ServersDatPeer, AFileThatIsNotPlainNbtIsBackedUpAndReplaced) {
    std::string random(512, '\0');
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);
    for (const std::string mode : {"random", "gzip"}) {
        SCOPED_TRACE(mode);
        const fs::path game = tmp / mode;
        fs::create_directories(game);
        if (mode == "gzip")
            peer("gzip", game / "servers.dat", tmp / "none.txt");
        else
            testing::write_file(game / "servers.dat", random);
        const std::string old = testing::read_file(game / "servers.dat");
        testing::LogCapture logs;
        EXPECT_TRUE(read_servers_dat(game / "servers.dat").empty());
        EXPECT_EQ(logs.matching("Failed to parse ").size(), 1u);
        EXPECT_EQ(testing::read_file(game / "servers.dat"), old) << "reading leaves the file alone";

        upsert_server_at(game, "new.example", "New");
        EXPECT_EQ(testing::read_file(game / "servers.dat.bak"), old);
        const auto list = entries(peer("read", game / "servers.dat", tmp / "out.json"));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].ip, "new.example");
    }
}

TEST_F(ServersDatPeer, AFailedWriteLeavesTheOldList) {
    const fs::path game = tmp / "game";
    upsert_server_at(game, "one.example", "One");
    const std::string before = testing::read_file(game / "servers.dat");
    fs::create_directories(game / "servers.dat.tmp" / "in-the-way");
    try {
        upsert_server_at(game, "two.example", "Two");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to write ")) << e.what();
        EXPECT_NE(std::string(e.what()).find("servers.dat.tmp"), std::string::npos) << e.what();
    }
    EXPECT_EQ(testing::read_file(game / "servers.dat"), before);
    // A missing file is an empty list.
    EXPECT_EQ(read_servers_dat(tmp / "missing" / "servers.dat").size(), 0u);
}

}  // namespace
}  // namespace wrenfold::coop::servers_dat
