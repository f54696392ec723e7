#pragma once

// The fake game jar (built from the .java files beside this header) and the
// real Java that runs it.

#include "platform/digest/digest.hpp"
#include "test_paths.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace wrenfold::testing::fake_game {

inline std::filesystem::path jar() {
    return ::wrenfold::testing::fake_game_jar();
}

// The version document of `id` whose main class is ScriptedGame: its client
// jar `client` and asset index `index` at those addresses, `game` the items
// of its game arguments (JSON, the script's steps among them).
inline std::string scripted_version(const std::string& id, const std::string& client, const std::string& client_url,
                                    const std::string& index, const std::string& index_url, const std::string& game) {
    const auto sha1 = [](const std::string& s) { return digest::hash_hex(digest::Algorithm::Sha1, s); };
    return fmt::format(R"({{"id":"{}","type":"release","mainClass":"ScriptedGame",
                         "downloads":{{"client":{{"sha1":"{}","size":{},"url":"{}"}}}},
                         "assetIndex":{{"id":"5","sha1":"{}","size":{},"totalSize":0,"url":"{}"}},
                         "libraries":[],
                         "arguments":{{"jvm":["-cp","${{classpath}}"],"game":[{}]}}}})",
                       id, sha1(client), client.size(), client_url, sha1(index), index.size(), index_url, game);
}

}  // namespace wrenfold::testing::fake_game
