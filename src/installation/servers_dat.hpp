#pragma once

// The game's multiplayer server list, "servers.dat" in a game directory:
// an uncompressed NBT compound whose list "servers" holds one compound per
// server ("name", "ip", "hidden" and whatever else the game keeps).
//
// Every change of one file (a read, the edit and the write) holds that
// file's lock, so two writers of one list never lose each other's entry.
// Errors are wrenfold::Error with the texts given below.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nbt/nbt.hpp"

namespace wrenfold::installation::servers_dat {

// One server: all of its tags, in file order.
using Entry = nbt::Compound;

// The entries of the file. A missing or unreadable file is an empty list;
// one that is not NBT of the expected shape (gzip included) is logged,
// copied to "servers.dat.bak" and counts as empty. Never throws.
std::vector<Entry> read_servers_dat(const std::filesystem::path& file);

// Writes a root holding only "servers" through "servers.dat.tmp" and a
// rename over the file. Throws "Failed to serialize servers.dat: {}" or
// "Failed to write {temporary file}: {}"; the old file then stays.
void write_servers_dat(const std::filesystem::path& file, const std::vector<Entry>& entries);

// Moves the first entry whose "ip" is `ip` (exact) to the front, or puts a
// new one there; sets its "name" and "ip", and "hidden" = 0 when it has none.
void upsert_entry(std::vector<Entry>& entries, const std::string& ip, const std::string& name);

// The tag's text when the entry holds it as a String.
std::optional<std::string> entry_str(const Entry& entry, std::string_view tag);

// Creates the game directory ("Failed to create game directory {}: {}"),
// then applies `change` to the entries of its "servers.dat" and writes them
// back, holding the file's lock.
void update_servers_dat(const std::filesystem::path& game_directory,
                        const std::function<void(std::vector<Entry>&)>& change);

// update_servers_dat with upsert_entry.
void upsert_server_at(const std::filesystem::path& game_directory, const std::string& ip, const std::string& name);

}  // namespace wrenfold::installation::servers_dat
