/*
 * Runs download_modification against fakes of the Modrinth API and its file host, to check
 * cancelling and early failure. The fixture points the global config at the fake API. One test
 * runs two downloads on a second thread while the test thread waits until both are served, cancels
 * them and joins before it reads the results. The other runs a single download that has to fail on
 * its target folder.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "cancellation/cancellation.hpp"
#include "installation/resource_store/fixture.hpp"
#include "modification/commands/search.hpp"
#include "platform/error.hpp"
#include "support/http/run.hpp"
#include "support/modrinth/fake.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::modification::commands::search {
namespace {

namespace fs = std::filesystem;
using testing::http::Reply;
using testing::modrinth::CdnServer;
using testing::modrinth::FileFixture;
using testing::modrinth::ModrinthFake;
using namespace std::chrono_literals;

class DownloadModification : public testing::ResourceStoreTest {
  protected:
    void SetUp() override {
        ResourceStoreTest::SetUp();
        config::common_config::COMMON_CONFIG->lock()->link_resources = false;
        // The fake servers are members, built before SetUp runs, so the address is known here.
        config::common_config::COMMON_CONFIG->lock()->network_settings.modrinth_base_url = api.base_url();
        use_installations({"inst"});
    }
    void TearDown() override {
        // Cleared while the fake API still exists, so that no later test is sent to a server that
        // is gone.
        config::common_config::COMMON_CONFIG->lock()->network_settings = {};
        ResourceStoreTest::TearDown();
    }

    ModrinthFake api;
    CdnServer cdn;
};

// Two downloads of one project at once: each keeps its own registration, so
// one cancel reaches both and the registry is busy until the last ends.
TEST_F(DownloadModification, TwoDownloadsOfOneProjectAreBothCancellable) {
    // Each download streams from a CDN of its own, so that neither waits for
    // the other's connection.
    const std::string bytes(100000, 'b');
    CdnServer other_cdn;
    // The stall after 1000 of 100000 bytes is there to keep both downloads unfinished until the
    // cancel comes.
    const FileFixture first = cdn.file("slow.jar", bytes, {Reply::text(bytes).stall_after(1000)});
    const FileFixture second = other_cdn.file("slow.jar", bytes, {Reply::text(bytes).stall_after(1000)});
    std::atomic<int> asked = 0;
    api.server().handle("/v2/project/proj/version", [&](const testing::http::CapturedRequest&) {
        // The first request gets one file and later ones the other. Which download asks first is
        // not fixed, so the checks below add up both servers.
        const FileFixture& f = asked++ == 0 ? first : second;
        return Reply::json(testing::modrinth::versions_json({{.id = "v1", .project_id = "proj", .files = {f}}}));
    });

    boost::asio::io_context io;
    std::vector<std::string> outcomes;
    const auto start = [&](std::string content_type) {
        DownloadModificationArgs a;
        a.source = "modrinth";
        a.installation_id = "inst";
        a.modification_id = "proj";
        a.modification_name = "Project";
        a.content_type = std::move(content_type);
        boost::asio::co_spawn(io, download_modification(std::move(a)), [&](std::exception_ptr e, std::string name) {
            outcomes.push_back(e ? error_text(e) : "ok: " + name);
        });
    };
    start("mods");
    start("resourcepacks");
    // Both downloads are spawned before the thread starts, so run_for finds work. It returns once
    // they have ended, or after 60 seconds.
    std::thread runner([&] { io.run_for(60s); });

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The cancel must wait until both files are being served, or it could come before a download
    // has got that far. The deadline keeps the loop from hanging if one fails early.
    while (cdn.served(first) + other_cdn.served(second) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(cdn.served(first) + other_cdn.served(second), 2u);
    EXPECT_TRUE(cancellation::any_active());
    EXPECT_EQ(cancellation::cancel("proj"), 2u);
    runner.join();

    // The callbacks fill outcomes on the runner thread, so it is read only after the join. Both
    // entries are equal, so the order of finishing does not matter.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"cancelled", "cancelled"}));
    EXPECT_FALSE(cancellation::any_active());
    // is_empty throws for a missing folder, so this also shows that the folder exists.
    EXPECT_TRUE(fs::is_empty(installs / "inst" / "mods"));
    EXPECT_TRUE(fs::is_empty(installs / "inst" / "resourcepacks"));  // created for the download
}

TEST_F(DownloadModification, AFolderThatCannotBeCreatedFailsWithItsOsErrorBeforeRegistering) {
    // The game directory lies below a file: the folder named with the I/O
    // error's kind and text, and no "done" event.
    testing::write_file(installs / "blocker", "x");
    installation::InstallationConfiguration doc;
    auto i = installation::Installation::make("deep", "1.21");
    // Has to match the installation_id passed below.
    i.id = "deep";
    i.game_directory = (installs / "blocker" / "game").string();
    doc.installations.push_back(i);
    installation::INSTALLATIONS_CONFIG.get()->replace(doc);
    DownloadModificationArgs a;
    a.source = "modrinth";
    a.installation_id = "deep";
    a.modification_id = "proj";
    a.modification_name = "Project";
    try {
        testing::http::run(download_modification(std::move(a)));
        ADD_FAILURE() << "downloaded";
    } catch (const Error& e) {
        // Error 20 is ENOTDIR on Linux: a parent in the path, "blocker", is a regular file.
        EXPECT_TRUE(std::string_view(e.what()).ends_with("Not a directory (os error 20)")) << e.what();
        EXPECT_EQ(e.error_kind(), ErrorKind::File);
        // The error names the folder that was wanted, not the file that stood in its way.
        EXPECT_EQ(fs::path(e.subject()), installs / "blocker" / "game" / "mods");
    }
    EXPECT_TRUE(window->payloads("mod-download:progress").empty());
    EXPECT_FALSE(cancellation::any_active());
}

}  // namespace
}  // namespace wrenfold::modification::commands::search
