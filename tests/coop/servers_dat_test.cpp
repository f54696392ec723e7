#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "coop/servers_dat.hpp"
#include "platform/json/value.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::coop::servers_dat {
namespace {

namespace fs = std::filesystem;

const fs::path kPeers = fs::path(WRENFOLD_TEST_DIR) / "support" / "node";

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
        out.push_back({e.find("name")->find("value")->as_string(), e.find("ip")->find("value")->as_string(), e});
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

}  // namespace
}  // namespace wrenfold::coop::servers_dat
