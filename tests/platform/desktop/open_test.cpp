#include "platform/desktop/open.hpp"

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "support/desktop/opener.hpp"
#include "support/eventually.hpp"
#include "support/headless.hpp"
#include "support/http/environment.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::desktop {
namespace {

namespace fs = std::filesystem;

// A folder opens with the desktop's default application for folders, found
// from the desktop entries alone: no xdg-utils. A desktop where nothing opens
// folders answers so, with a kind, instead of ok.
TEST(DesktopOpen, AFolderOpensWithTheDesktopsDefaultAndNoneIsAnError) {
    testing::TempDir dir("open");
    testing::http::ScopedEnv env;
    // No system-wide entries take part; an xdg-open first on PATH tells on
    // anything that still runs it.
    fs::create_directories(dir / "no-system-entries");
    testing::write_file(dir / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> " + (dir / "xdg-open-ran").string() +
                                                      "\nexit 0\n");
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    env.set("XDG_DATA_DIRS", (dir / "no-system-entries").string())
        .set("PATH", (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"))
        .set(testing::desktop::kOpenedRecordVariable, (dir / "opened.txt").string());
    const std::vector<std::string> calls = {R"({"id":1,"cmd":"open_game_path","args":{}})",
                                            R"({"id":2,"cmd":"open_main_media_dir","args":{}})"};

    const fs::path with = dir / "with-handler";
    testing::desktop::install_recording_opener(with / "data");
    const auto opened = testing::run_headless(with, calls);
    ASSERT_EQ(opened.exit_code, 0) << opened.stderr_text;
    for (int id : {1, 2}) {
        ASSERT_TRUE(opened.answer(id)) << id;
        EXPECT_EQ(testing::error_of(opened.answer(id)), "(no error)") << id;
    }
    const fs::path launcher = with / "data" / ".wrenfold";
    const std::string both = (launcher / "installations").string() + "\n" + (launcher / "media").string() + "\n";
    const std::string reversed = (launcher / "media").string() + "\n" + (launcher / "installations").string() + "\n";
    EXPECT_TRUE(testing::eventually([&] { return testing::read_file(dir / "opened.txt").size() >= both.size(); }));
    const std::string record = testing::read_file(dir / "opened.txt");
    EXPECT_TRUE(record == both || record == reversed) << record;

    const auto refused = testing::run_headless(dir / "no-handler", calls);
    ASSERT_EQ(refused.exit_code, 0) << refused.stderr_text;
    for (int id : {1, 2}) {
        const auto* answer = refused.answer(id);
        ASSERT_TRUE(answer) << id;
        EXPECT_EQ(testing::error_of(answer), "err.noApplication") << id;
        ASSERT_TRUE(answer->find("kind")) << json::to_text(*answer);
        EXPECT_EQ(answer->find("kind")->as_string(), "unsupported");
    }
    EXPECT_EQ(testing::read_file(dir / "opened.txt"), record);
    EXPECT_FALSE(fs::exists(dir / "xdg-open-ran"));
}

TEST(DesktopOpen, OnlyLinksAreHandedToTheBrowser) {
    std::vector<std::string> handed;
    set_url_opener([&](const std::string& url) { handed.push_back(url); });
    for (const char* url : {"https://example.org/a", "HTTP://example.org", "mailto:someone@example.org"})
        EXPECT_NO_THROW(open_url(url)) << url;
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "https://", "ftp://x", ""}) {
        try {
            open_url(url);
            ADD_FAILURE() << url << " was handed on";
        } catch (const Error& e) {
            EXPECT_EQ(e.error_kind(), ErrorKind::Invalid) << url;
        }
    }
    set_url_opener({});
    EXPECT_EQ(handed, (std::vector<std::string>{"https://example.org/a", "HTTP://example.org", "mailto:someone@example.org"}));
}

TEST(DesktopOpen, FileUrisAreEscaped) {
    EXPECT_EQ(file_uri("/tmp/a b/ä#?"), "file:///tmp/a%20b/%C3%A4%23%3F");
    EXPECT_EQ(file_uri("/-rf"), "file:///-rf");
}

}  // namespace
}  // namespace wrenfold::desktop
