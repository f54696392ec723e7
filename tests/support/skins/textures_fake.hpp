#pragma once

// A loopback fake of the skin services. Mojang's side (entries
// "mojang_api", "mojang_session", "mojang_textures") is this fake's own
// server: the name lookup, the session profile with its Base64 textures
// property, and the texture images. The launcher's skins service lives under
// the "backend" origin, so its routes go on whichever server plays that
// origin (a BackendFake's or a CoopFake's).
//
//   TexturesFake textures;
//   textures.mojang_player({.name = "Steve", .id = "…", .skin = skin_png(...), .model = "slim"});
//   open_window(textures.services());
//   skins_service_player(backend.server, {.name = "Fold", .id = "…", .skin = ...});

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "support/http/scripted_server.hpp"

namespace wrenfold::testing::skins {

struct Player {
    std::string name;
    std::string id;  // a UUID text as the service writes it
    std::string skin;  // PNG bytes
    std::string model = "classic";
    std::optional<std::string> cape = std::nullopt;  // PNG bytes
};

class TexturesFake {
  public:
    // Answers the name lookup, the session profile and the pictures of `p`.
    void mojang_player(const Player& p);
    // The three Mojang entries, all at this fake.
    std::map<std::string, std::string> services() const;

    http::ScriptedServer server;
};

// The skins-service routes of `p` on `backend` ("/api/v1/skins/..."): its
// skin profile, its name lookup and its pictures.
void skins_service_player(http::ScriptedServer& backend, const Player& p);

// A 64 × 64 skin sheet of one colour with a face of another; a 64 × 32 cape.
std::string skin_png(std::uint8_t r, std::uint8_t g, std::uint8_t b);
std::string cape_png(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace wrenfold::testing::skins
