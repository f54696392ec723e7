#include "platform/discord_ipc/client.hpp"

#include <gtest/gtest.h>

#include "support/http/environment.hpp"

namespace wrenfold::discord_ipc {
namespace {

TEST(DiscordIpcFrame, LittleEndianOpcodeAndByteLengthThenTheJson) {
    const std::string payload = R"({"details":"Играет"})";  // length in bytes, not characters
    const auto frame = encode_frame(Opcode::Frame, payload);
    ASSERT_EQ(frame.size(), 8 + payload.size());
    EXPECT_EQ(frame.substr(0, 8), std::string("\x01\x00\x00\x00", 4) + std::string(1, char(payload.size())) +
                                      std::string(3, '\0'));
    EXPECT_EQ(frame.substr(8), payload);
    const auto big = encode_frame(Opcode::Pong, std::string(0x134, 'x'));
    EXPECT_EQ(big.substr(0, 8), std::string("\x04\x00\x00\x00\x34\x01\x00\x00", 8));
}

TEST(DiscordIpcSockets, RuntimeDirThenTmpdirThenTmpEachZeroToNine) {
    testing::http::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", "/run/user/1000").set("TMPDIR", "/var/tmp");
    auto c = socket_candidates();
    ASSERT_EQ(c.size(), 30u);
    EXPECT_EQ(c[0], "/run/user/1000/discord-ipc-0");
    EXPECT_EQ(c[9], "/run/user/1000/discord-ipc-9");
    EXPECT_EQ(c[10], "/var/tmp/discord-ipc-0");
    EXPECT_EQ(c[29], "/tmp/discord-ipc-9");

    env.unset("XDG_RUNTIME_DIR").set("TMPDIR", "/tmp");
    c = socket_candidates();
    ASSERT_EQ(c.size(), 10u);  // /tmp once
    EXPECT_EQ(c[0], "/tmp/discord-ipc-0");
}

TEST(DiscordIpcClient, ApplicationIdsAreDigitsAndUseBeforeConnectFails) {
    EXPECT_THROW(Client::create(""), IpcError);
    EXPECT_THROW(Client::create("12a"), IpcError);
    auto client = Client::create("1234567890123456789");
    EXPECT_FALSE(client.is_connected());
    EXPECT_THROW(client.set_activity("{}"), IpcError);
    EXPECT_THROW(client.recv(), IpcError);
    EXPECT_NO_THROW(client.close());
}

}  // namespace
}  // namespace wrenfold::discord_ipc
