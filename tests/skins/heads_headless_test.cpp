/*
 * Runs the launcher headless on JSON command lines and checks the heads and textures it answers,
 * the cache files it leaves and the requests it made. Everything the run reads has to exist before
 * it starts: the fake servers' routes, the settings that point at them, the account and any cached
 * heads. Answers are matched to commands by id, and image answers are compared by bytes or by
 * decoded width. The second test does the same with a texture whose data are far larger than its
 * pixels.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/base64/base64.hpp"
#include "platform/image/decode.hpp"
#include "platform/image/encode.hpp"
#include "support/headless.hpp"
#include "support/http/scripted_server.hpp"
#include "support/image/png_fixture.hpp"
#include "support/skins/textures_fake.hpp"
#include "support/social/backend_fakes.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::skins {
namespace {

namespace fs = std::filesystem;
using testing::http::Reply;
using testing::http::ScriptedServer;
using testing::bytes_of;
using testing::error_of;

constexpr const char* kPlayer = "7c1e2d3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kBare = "0d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";  // no skin
// Upper case and without dashes, the form used in the fake Mojang answers.
constexpr const char* kMojang = "5F1C9A3E2B7D4E619C087A3D2E4F6B10";
// The same id in lower case with dashes after digits 8, 12, 16 and 20. Cache files are named in
// this form, whichever form the command was given.
const std::string kMojangFile = "5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b10";
const std::string kBase = "/api/v1/skins/public/skins/";

std::string skin_png() {
    // 64 × 64 pixels of four bytes make 16384 bytes, each 255: an opaque white skin.
    image::Rgba skin{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 255)};
    const auto bytes = image::encode_png(skin);
    return std::string(bytes.begin(), bytes.end());
}

// Bytes that do not decode give -1, which matches no expected width, so a bad answer shows up as a
// failed comparison instead of an exception.
int width_of(const std::string& png) {
    try {
        return image::decode(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size())).width;
    } catch (const std::exception&) {
        return -1;
    }
}

// Moves both file times back three days, 259200 seconds. ASSERT_EQ works here because the function
// returns void; on failure it leaves this helper, not the calling test.
void make_old(const fs::path& file) {
    const timespec old{::time(nullptr) - 3 * 86400, 0};
    const timespec times[2] = {old, old};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(HeadlessHeads, HeadsAndTexturesOfBothKindsOfPlayers) {
    testing::TempDir home("headless-heads");
    ScriptedServer fake;
    const std::string skin = skin_png();
    fake.route("/tx/skin.png", Reply::text(skin).header("content-type", "image/png"));
    fake.route("/tx/cape.png", Reply::text("cape bytes"));
    fake.route(kBase + kPlayer,
               Reply::json(fmt::format(R"({{"id":"{}","name":"Fold","skin_url":"{}","model":"slim","cape_url":"{}"}})",
                                       kPlayer, fake.url("/tx/skin.png"), fake.url("/tx/cape.png"))));
    // This profile has neither a skin nor a cape address, which drives the noSkin answer and the
    // use of the old cached head.
    fake.route(kBase + kBare, Reply::json(fmt::format(R"({{"id":"{}","name":"Bare","model":"classic"}})", kBare)));
    fake.route("/api/v1/skins/api/users/profiles/minecraft/Fold%20Er",
               Reply::json(fmt::format(R"({{"id":"{}","name":"Fold Er"}})", kPlayer)));
    // The id in this answer is shaped like a relative path, to show that it is encoded before it
    // goes into the next address.
    fake.route("/api/v1/skins/api/users/profiles/minecraft/Climber", Reply::json(R"({"id":"../me/skin"})"));
    fake.route("/api/v1/skins/api/users/profiles/minecraft/Nobody", Reply::text("no such", 404));
    // Mojang's lookups of the account head.
    fake.route("/mojang/users/profiles/minecraft/Steve", Reply::json(fmt::format(R"({{"id":"{}","name":"Steve"}})", kMojang)));
    // The textures document travels base64-encoded inside a property of the session profile, so
    // the launcher has to decode it before it finds the skin address.
    const std::string textures = fmt::format(
        R"({{"profileId":"{}","profileName":"Steve","textures":{{"SKIN":{{"url":"{}"}}}},"timestamp":1}})", kMojang,
        fake.url("/tx/skin.png"));
    fake.route(fmt::format("/session/session/minecraft/profile/{}", kMojang),
               Reply::json(fmt::format(R"({{"id":"{}","name":"Steve","profileActions":[],"properties":[{{"name":"textures","value":"{}"}}]}})",
                                       kMojang, base64::encode(textures))));

    const fs::path launcher = home / "data" / ".wrenfold";
    // Written at run time because the fake's origin is known only once it is listening. The skins
    // address ends in a slash and the other two do not.
    testing::write_file(launcher / "common.json",
                        fmt::format(R"({{"network_settings":{{"skins_api_base_url":"{0}/api/v1/skins/",)"
                                    R"("mojang_api_base_url":"{0}/mojang","mojang_session_base_url":"{0}/session"}}}})",
                                    fake.origin()));
    testing::social::seed_backend_account("FAKETOKEN-heads", launcher / "profiles.json");
    const fs::path heads = launcher / "cache" / "heads";
    // These bytes are no PNG, so getting them back shows that the answer came from the cache and
    // was not drawn anew.
    testing::write_file(heads / (kMojangFile + "_64.png"), "cached account head");
    testing::write_file(heads / (std::string(kBare) + "_64.png"), "old head");
    // Aged so that this entry differs from the fresh one above. It is still answered, because the
    // player's profile offers no skin to draw a new head from.
    make_old(heads / (std::string(kBare) + "_64.png"));

    // Requested sizes are brought into the range 8 to 512: 0 and 7 become 8, while 513 and
    // 4294967295 become 512. Without a size the head is 64 pixels wide.
    const std::vector<std::pair<std::string, int>> sizes = {
        {"", 64}, {R"(,"size":0)", 8}, {R"(,"size":7)", 8}, {R"(,"size":512)", 512}, {R"(,"size":513)", 512},
        {R"(,"size":4294967295)", 512}};
    std::vector<std::string> lines;
    // Ids start at 1, so case i is answered under i + 1. The size text brings its own leading
    // comma and can be pasted straight after the uuid.
    for (std::size_t i = 0; i < sizes.size(); ++i)
        lines.push_back(fmt::format(R"({{"id":{},"cmd":"get_player_head","args":{{"uuid":"{}"{}}}}})", i + 1, kPlayer,
                                    sizes[i].first));
    lines.push_back(fmt::format(R"({{"id":20,"cmd":"get_account_head","args":{{"uuid":"{}","username":"Steve"}}}})", kMojang));
    // The tripled braces print one literal brace on either side, so the uuid arrives as {5f1c...}.
    // Size 32 is not in the cache, which forces a real lookup.
    lines.push_back(fmt::format(
        R"({{"id":21,"cmd":"get_account_head","args":{{"uuid":"{{{}}}","username":"Steve","size":32}}}})", kMojangFile));
    lines.push_back(fmt::format(R"({{"id":22,"cmd":"get_player_head","args":{{"uuid":"{}"}}}})", kBare));
    lines.push_back(R"({"id":23,"cmd":"get_head_by_name","args":{"nickname":"Fold Er","size":16}})");
    lines.push_back(R"({"id":24,"cmd":"get_head_by_name","args":{"nickname":"Nobody"}})");
    lines.push_back(R"({"id":25,"cmd":"get_head_by_name","args":{"nickname":"Climber"}})");
    lines.push_back(fmt::format(R"({{"id":26,"cmd":"get_player_skin_texture","args":{{"uuid":"{}"}}}})", kPlayer));
    lines.push_back(fmt::format(R"({{"id":27,"cmd":"get_player_cape_texture","args":{{"uuid":"{}"}}}})", kPlayer));
    lines.push_back(fmt::format(R"({{"id":28,"cmd":"get_player_cape_texture","args":{{"uuid":"{}"}}}})", kBare));
    lines.push_back(R"({"id":29,"cmd":"get_account_head","args":{"uuid":"not-a-uuid","username":"Steve"}})");

    // The whole list goes to one run, so a cache file written for one command is there for later
    // ones.
    const auto run = testing::run_headless(home.path(), lines);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i].first);
        EXPECT_EQ(width_of(bytes_of(run.answer(static_cast<int>(i) + 1))), sizes[i].second);
        // The file name carries the size after limiting: a request for 513 is stored as _512.
        EXPECT_TRUE(fs::exists(heads / fmt::format("{}_{}.png", kPlayer, sizes[i].second)));
    }
    // The id was sent in upper case without dashes and still found the file named in lower case
    // with dashes.
    EXPECT_EQ(bytes_of(run.answer(20)), "cached account head");
    EXPECT_EQ(width_of(bytes_of(run.answer(21))), 32);
    EXPECT_TRUE(fs::exists(heads / (kMojangFile + "_32.png")));
    EXPECT_EQ(bytes_of(run.answer(22)), "old head");
    EXPECT_EQ(width_of(bytes_of(run.answer(23))), 16);
    EXPECT_EQ(fake.requests("/api/v1/skins/api/users/profiles/minecraft/Fold%20Er").size(), 1u);
    EXPECT_EQ(error_of(run.answer(24)), "skins: profile by name failed: HTTP 404 Not Found — no such");
    EXPECT_EQ(fake.requests("/api/v1/skins/api/users/profiles/minecraft/Nobody").size(), 1u);  // no retry of a 404
    // The looked-up id leads to a profile that the fake does not know, and that 404 is answered as
    // a missing skin.
    EXPECT_EQ(error_of(run.answer(25)), "skins.error.noSkin");
    const auto climbed = fake.requests(kBase + "..%2Fme%2Fskin");
    EXPECT_EQ(climbed.size(), 1u);  // one encoded segment, answered 404 by the fake
    EXPECT_EQ(bytes_of(run.answer(26)), skin);
    EXPECT_EQ(bytes_of(run.answer(27)), "cape bytes");
    EXPECT_TRUE(fs::exists(launcher / "cache" / "textures" / (std::string(kPlayer) + "_cape.png")));
    EXPECT_EQ(error_of(run.answer(28)), "skins.error.noSkin");
    // A malformed id fails its own command with an error that names the argument; the run still
    // ends with exit code 0.
    EXPECT_NE(error_of(run.answer(29)).find("uuid"), std::string::npos) << error_of(run.answer(29));
    EXPECT_TRUE(fake.requests("/me/skin").empty());
}

TEST(HeadlessHeads, ASkinTextureWhoseDataInflateFarPastItsPixelsIsRefused) {
    testing::TempDir home("headless-heads-bomb");
    testing::skins::TexturesFake textures;
    // 2 MB on the wire, 64 × 64 pixels, 2 GiB of image data.
    textures.mojang_player({.name = "Steve", .id = kMojang, .skin = testing::image::png_bomb(64, 64, 2ull << 30)});
    const auto services = testing::services_file(home.path(), textures.services());

    const auto run = testing::run_headless(
        home.path(), {fmt::format(R"({{"id":1,"cmd":"get_account_head","args":{{"uuid":"{}","username":"Steve"}}}})", kMojang)},
        {"--services", services.string()});
    // Exit code 0 shows that the refusal is an ordinary error answer and that the process survived
    // the image.
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(error_of(run.answer(1)), "the image data go on past the 64×64 pixels its header states");
    // One download: a refused image is not fetched again, and the check below shows that no head
    // was stored for it.
    EXPECT_EQ(textures.server.requests(std::string("/texture/") + kMojang + "-skin").size(), 1u);
    EXPECT_FALSE(fs::exists(home / "data" / ".wrenfold" / "cache" / "heads" / (kMojangFile + "_64.png")));
}

}  // namespace
}  // namespace wrenfold::skins
