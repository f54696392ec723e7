// A first start over a slow link: no cached catalogue, the version catalogue
// arriving at 32 KiB/s while the page waits for it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "support/http/scripted_server.hpp"
#include "support/http/shaped_link.hpp"
#include "ui/window_journey.hpp"

namespace {

using namespace journey;
using wrenfold::testing::http::LinkShape;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;
using wrenfold::testing::http::ShapedLink;

constexpr int kVersions = 3000;

// A version list of the size Mojang's is (about 800 KB): at 32 KiB/s it takes
// over 20 s, longer than WebKit keeps the script context of a quiet page.
std::string large_catalogue() {
    std::string versions;
    for (int i = 0; i < kVersions; ++i) {
        if (i) versions += ",";
        versions += fmt::format(
            R"({{"id":"1.{}.{}","type":"release","url":"http://127.0.0.1:9/v1/packages/{:040x}/1.{}.{}.json",)"
            R"("time":"2024-06-13T08:24:03+00:00","releaseTime":"2024-06-13T08:24:03+00:00",)"
            R"("sha1":"{:040x}","complianceLevel":1}})",
            i / 100, i % 100, i, i / 100, i % 100, i + 7);
    }
    return R"({"latest":{"release":"0.0.0","snapshot":"0.0.0"},"versions":[)" + versions + "]}";
}

class SlowFirstStart : public WindowJourney {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::remove(game_dir_ / "versions" / "version_manifest_v2.json");
        meta_.route("/mc/game/version_manifest_v2.json", Reply::json(large_catalogue()));
        others_.route("/net/minecraftforge/forge/maven-metadata.json", Reply::json(R"({"1.0.0":["1.0.0-1.0.1"]})"));
        others_.route("/net/minecraftforge/forge/promotions_slim.json", Reply::json(R"({"promos":{}})"));
        others_.route("/v2/versions/game", Reply::json(R"([{"version":"1.0.0","stable":true}])"));
        others_.route("/releases/net/neoforged/neoforge/maven-metadata.xml",
                      Reply::text("<metadata><versioning><versions></versions></versioning></metadata>"));
        others_.route("/api/v1/updater/public/optifine", Reply::json("[]"));
    }

    std::map<std::string, std::string> services() const {
        return {{"mojang_meta", meta_.origin()},   {"forge_files", others_.origin()},
                {"fabric_meta", others_.origin()}, {"neoforge_maven", others_.origin()},
                {"backend", others_.origin()}};
    }

    // Sends a command from the page; its answer lands in window[slot]: the
    // number of items, or "failed: <message>".
    void ask(const std::string& slot, const std::string& command) {
        driver_->execute("window." + slot + " = null; window.wrenfold.invoke(" + quoted(command) + ").then(v => window." +
                         slot + " = String(v.length), e => window." + slot + " = 'failed: ' + (e && e.message));");
    }
    std::string answer_in(const std::string& slot) {
        if (!driver_->wait_until("return window." + slot + " !== null;", 100s)) return "no answer";
        return driver_->execute("return window." + slot + ";").as_string();
    }
    bool published() {
        return desk::wait_for(
            [&] {
                std::error_code ec;
                for (const auto& e : fs::recursive_directory_iterator(home_, ec))
                    if (e.path().extension() == ".log" &&
                        read_file(e.path()).find("Version lists published") != std::string::npos)
                        return true;
                return false;
            },
            100s);
    }

    ScriptedServer meta_;
    ScriptedServer others_;
    ShapedLink link_{LinkShape{.connection_bytes_per_second = 32 << 10}};
};

// The catalogue takes longer than WebKit keeps the script context of a quiet
// page: the page's questions meanwhile are answered that the list is still
// loading, the list comes once it is in, and the window lives on.
TEST_F(SlowFirstStart, TheCatalogueComesOverASlowLinkAndTheWindowLives) {
    use_english();
    open_window(services());
    ask("__early", "get_minecraft_versions");
    EXPECT_EQ(answer_in("__early"), "failed: versions.loading");
    ASSERT_TRUE(published());
    ask("__after", "get_minecraft_versions");
    EXPECT_EQ(answer_in("__after"), std::to_string(kVersions));
    EXPECT_EQ(driver_->execute("return 'alive';").as_string(), "alive") << "the window is gone";
}

}  // namespace
