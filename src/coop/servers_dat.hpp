#pragma once

// The game's multiplayer server list, "servers.dat" in a game directory:
// an uncompressed NBT compound whose list "servers" holds one compound per
// server ("name", "ip", "hidden" and whatever else the game keeps).

#include <filesystem>
#include <string>

namespace wrenfold::coop::servers_dat {

// Puts the server with this address first in the list, named `name`: the
// first entry with that "ip" is moved (keeping its other tags), or a new one
// is started; "hidden" = 0 is added when the entry has none. A missing or
// unreadable file counts as an empty list; one that is not NBT is copied to
// "servers.dat.bak" first. Written through "servers.dat.tmp" and a rename;
// writers of one file take turns. Throws wrenfold::Error with the texts
// "Failed to create game directory {}: {}", "Failed to serialize
// servers.dat: {}" and "Failed to write {}: {}".
void upsert_server_at(const std::filesystem::path& game_directory, const std::string& address,
                      const std::string& name);

}  // namespace wrenfold::coop::servers_dat
