#include "discord/discord.hpp"

namespace wrenfold::discord {

void request_connect() {}
void clear_and_disconnect(std::chrono::milliseconds) {}
void offer() {}
void discord_ipc_set_activity(std::string) {}

}  // namespace wrenfold::discord
