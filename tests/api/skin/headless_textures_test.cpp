/*
 * Runs the headless launcher once against a loopback mirror and checks that textures and local
 * skin files come back as the same bytes, or as the expected error text. One batch covers both
 * kinds of command: ids 1 to 3 fetch URLs, ids 4 to 6 read paths in the temporary home. The files,
 * the mirror routes and the configuration must all be in place before the run, because the whole
 * batch is handed over at once.
 */
#include <gtest/gtest.h>

#include "api/skin/commands.hpp"
#include "platform/base64/base64.hpp"
#include "support/headless.hpp"
#include "support/http/scripted_server.hpp"
#include "support/temp_dir.hpp"

#include <fstream>

namespace wrenfold::api::skin {
namespace {

namespace fs = std::filesystem;
using testing::http::Reply;
using testing::http::ScriptedServer;
using testing::bytes_of;
using testing::error_of;

// Every outside origin closed but the texture server's, whose URLs are the
// ones rewritten to the mirror.
fs::path services_without_textures(const fs::path& home) {
    std::map<std::string, std::string> services;
    // Origins without a current value are left out of the file, so the run gets no entry for them.
    for (const auto& name : config::origins::names())
        if (name != "mojang_textures" && config::origins::get(name)) services[name] = "http://127.0.0.1:9";
    const fs::path file = home / "services.json";
    testing::write_file(file, json::to_text(services));
    return file;
}

TEST(HeadlessTextures, TexturesComeFromTheMirrorByteForByte) {
    testing::TempDir home("headless-textures");
    ScriptedServer mirror;
    // The explicit length keeps the embedded NUL, which would otherwise end the string: 8 bytes up
    // to the second line feed, the NUL, 0xFF and 7 characters of text make 17.
    std::string png("\x89PNG\r\n\x1a\n\0\xff binary", 17);
    mirror.route("/tx/texture/abc", Reply::text(png).header("content-type", "image/png"));
    mirror.route("/direct", Reply::text("direct bytes"));
    testing::write_file(home / "data" / ".wrenfold" / "common.json",
                        R"({"network_settings":{"mojang_textures_base_url":")" + mirror.origin() + R"(/tx/"}})");
    testing::write_file(home / "skin.png", png);
    {
        std::ofstream big(home / "big.png", std::ios::binary);
        // Seeking to the limit and writing one byte gives a file of kMaxSkinFileBytes + 1 bytes,
        // the smallest size that is over it.
        big.seekp(static_cast<std::streamoff>(kMaxSkinFileBytes));
        big.put('\0');
    }

    const auto run = testing::run_headless(
        home.path(),
        {R"({"id":1,"cmd":"fetch_texture","args":{"url":"https://textures.minecraft.net/texture/abc"}})",
         R"({"id":2,"cmd":"fetch_texture","args":{"url":")" + mirror.url("/direct") + R"("}})",
         R"({"id":3,"cmd":"fetch_texture","args":{"url":")" + mirror.url("/missing") + R"("}})",
         R"({"id":4,"cmd":"read_skin_file","args":{"path":")" + (home / "skin.png").string() + R"("}})",
         R"({"id":5,"cmd":"read_skin_file","args":{"path":")" + (home / "none.png").string() + R"("}})",
         R"({"id":6,"cmd":"read_skin_file","args":{"path":")" + (home / "big.png").string() + R"("}})"},
        {"--services", services_without_textures(home.path()).string()});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(bytes_of(run.answer(1)), png);
    EXPECT_EQ(bytes_of(run.answer(2)), "direct bytes");
    EXPECT_TRUE(error_of(run.answer(3)).starts_with("Skin texture download failed: HTTP 404")) << error_of(run.answer(3));
    EXPECT_EQ(bytes_of(run.answer(4)), png);
    EXPECT_EQ(error_of(run.answer(5)), "No such file or directory");
    EXPECT_EQ(error_of(run.answer(6)), "File too large");
    EXPECT_EQ(mirror.requests("/tx/texture/abc").size(), 1u);
}

}  // namespace
}  // namespace wrenfold::api::skin
