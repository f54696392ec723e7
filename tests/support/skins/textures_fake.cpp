/*
 * Sets up scripted HTTP servers to answer player lookups in two styles, Mojang's and the skins
 * service's, with PNG textures drawn in memory. In both, a name leads to an id, the id to a
 * profile, and the profile's URLs back to texture routes on the same server. Names, ids and models
 * go into the JSON unescaped, so fixtures must not hold quotes or backslashes.
 */
#include "support/skins/textures_fake.hpp"

#include <fmt/format.h>

#include "platform/base64/base64.hpp"
#include "platform/image/encode.hpp"

namespace wrenfold::testing::skins {

namespace {

using http::Reply;

constexpr std::string_view kSkinsBase = "/api/v1/skins";

// Without `face` every pixel is opaque in the given colour. With it, pixel (8, 8) is the light
// tone and opaque, while (40, 8) gets alpha 0.
std::string png_of(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, bool face) {
    image::Rgba p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Four bytes per pixel, row by row: at width 64, pixel (8, 8) starts at (8 * 64 + 8) *
            // 4 = 2080.
            const auto at = (static_cast<std::size_t>(y) * w + x) * 4;
            // The face (8..16, 8..16 of the sheet) in a lighter tone.
            const bool lighter = face && x >= 8 && x < 16 && y >= 8 && y < 16;
            p.pixels[at] = lighter ? 240 : r;
            p.pixels[at + 1] = lighter ? 200 : g;
            p.pixels[at + 2] = lighter ? 160 : b;
            // The outer layer stays see-through.
            p.pixels[at + 3] = face && ((y < 16 && x >= 32) || (y >= 32 && y < 48) || (y >= 48 && (x < 16 || x >= 48))) ? 0 : 255;
        }
    const auto bytes = image::encode_png(p);
    return {bytes.begin(), bytes.end()};
}

Reply png(const std::string& bytes) {
    return Reply::text(bytes).header("Content-Type", "image/png");
}

}  // namespace

void TexturesFake::mojang_player(const Player& p) {
    // The id without dashes ("ab-cd" becomes "abcd") is used in the paths and the JSON alike, so
    // the id a client reads from the first answer matches the later routes.
    const std::string bare_id = [&] {
        std::string out;
        for (char c : p.id)
            if (c != '-') out += c;
        return out;
    }();
    server.route("/users/profiles/minecraft/" + p.name, Reply::json(fmt::format(R"({{"id":"{}","name":"{}"}})", bare_id, p.name)));
    server.route("/texture/" + bare_id + "-skin", png(p.skin));
    std::string cape;
    if (p.cape) {
        server.route("/texture/" + bare_id + "-cape", png(*p.cape));
        // The trailing comma belongs to this piece, so the object stays valid JSON with or without
        // a cape before "SKIN".
        cape = fmt::format(R"("CAPE":{{"url":"{}"}},)", server.url("/texture/" + bare_id + "-cape"));
    }
    // Any model other than "slim" leaves the metadata key out.
    const std::string metadata = p.model == "slim" ? R"(,"metadata":{"model":"slim"})" : "";
    const std::string textures =
        fmt::format(R"({{"timestamp":1700000000000,"profileId":"{}","profileName":"{}","textures":{{{}"SKIN":{{"url":"{}"{}}}}}}})",
                    bare_id, p.name, cape, server.url("/texture/" + bare_id + "-skin"), metadata);
    // The textures JSON travels as base64 inside the property value, so its own quotes need no
    // escaping.
    server.route("/session/minecraft/profile/" + bare_id,
                 Reply::json(fmt::format(R"({{"id":"{}","name":"{}","profileActions":[],"properties":[{{"name":"textures","value":"{}"}}]}})",
                                         bare_id, p.name, base64::encode(textures))));
}

// One server can play all three services because their paths do not overlap.
std::map<std::string, std::string> TexturesFake::services() const {
    return {{"mojang_api", server.origin()}, {"mojang_session", server.origin()}, {"mojang_textures", server.origin()}};
}

// Here the id keeps its dashes, and the texture URLs and the model stand directly in the profile,
// with no base64 layer.
void skins_service_player(http::ScriptedServer& backend, const Player& p) {
    const std::string base(kSkinsBase);
    backend.route(base + "/tx/" + p.id + "-skin.png", png(p.skin));
    std::string cape = "null";
    if (p.cape) {
        backend.route(base + "/tx/" + p.id + "-cape.png", png(*p.cape));
        // The quotes are part of the value, since a player without a cape gets a bare JSON null.
        cape = fmt::format(R"("{}")", backend.url(base + "/tx/" + p.id + "-cape.png"));
    }
    backend.route(base + "/public/skins/" + p.id,
                  Reply::json(fmt::format(R"({{"id":"{}","name":"{}","skin_url":"{}","model":"{}","cape_url":{}}})", p.id, p.name,
                                          backend.url(base + "/tx/" + p.id + "-skin.png"), p.model, cape)));
    backend.route(base + "/api/users/profiles/minecraft/" + p.name, Reply::json(fmt::format(R"({{"id":"{}","name":"{}"}})", p.id, p.name)));
}

std::string skin_png(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return png_of(64, 64, r, g, b, true);
}

std::string cape_png(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return png_of(64, 32, r, g, b, false);
}

}  // namespace wrenfold::testing::skins
