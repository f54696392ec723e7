#include "coop/deep_link.hpp"

#include <gtest/gtest.h>

#include "coop/commands/deep_link.hpp"
#include "ipc/invoke.hpp"
#include "support/log_capture.hpp"
#include "util/window/window.hpp"

namespace {

using namespace wrenfold;

TEST(CoopDeepLink, ParsesJoinLinks) {
    const std::string id64(64, 'a');
    struct Case {
        std::string url;
        std::optional<std::string> id;
    } cases[] = {
        {"wrenfold://join/ABCDEF12345", "abcdef12345"},
        {"WRENFOLD://join/abcdef12345", "abcdef12345"},
        {"wrenfold://join?session=abcdef12345", "abcdef12345"},
        {"wrenfold://join?session=abcdef12345&session=zzzzzzzzzz", "abcdef12345"},
        {"wrenfold://join/?x=1&session=+abcdef12345%20", "abcdef12345"},
        {"wrenfold://join/abcdefghij/extra", "abcdefghij"},
        {"wrenfold://join/abcdefghij#frag", "abcdefghij"},
        {"wrenfold://join/bad!id?session=abcdef12345", std::nullopt},
        {"wrenfold://join/%61bcdefghij", std::nullopt},
        {"wrenfold://join", std::nullopt},
        {"wrenfold://join/", std::nullopt},
        {"wrenfold://join?other=abcdef12345", std::nullopt},
        {"wrenfold://JOIN/abcdef12345", std::nullopt},
        {"wrenfold://lobby/abcdef12345", std::nullopt},
        {"https://join/abcdef12345", std::nullopt},
        {"wrenfold:join/abcdef12345", std::nullopt},
        {"wrenfold://join/abcdefghi", std::nullopt},
        {"wrenfold://join/abcdefghij", "abcdefghij"},
        {"wrenfold://join/" + id64, id64},
        {"wrenfold://join/" + id64 + "a", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(coop::parse_join_url(c.url), c.id) << c.url;
}

class RecordingWindow final : public util::window::Window {
  public:
    void emit(std::string_view event, std::string payload) override {
        events.emplace_back(std::string(event), std::move(payload));
    }
    std::vector<std::pair<std::string, std::string>> events;
};

TEST(CoopDeepLink, PendingLinkWaitsUntilTakenAndIsAnnouncedAfterStart) {
    wrenfold::testing::LogCapture logs;
    auto window = std::make_shared<RecordingWindow>();
    util::window::set_main_window(window);

    // Before start-up is done the ids only wait; the newer one wins.
    coop::handle_deep_link("aaaaaaaaaa");
    coop::handle_deep_link("bbbbbbbbbb");
    EXPECT_TRUE(window->events.empty());
    EXPECT_EQ(logs.matching("Received co-op join deep link").size(), 2u);
    EXPECT_EQ(ipc::invoke("take_pending_deep_link").json, "\"bbbbbbbbbb\"");
    EXPECT_EQ(ipc::invoke("take_pending_deep_link").json, "null");

    util::window::IS_LAUNCHER_STARTED = true;
    coop::handle_deep_link("cccccccccc");
    ASSERT_EQ(window->events.size(), 1u);
    EXPECT_EQ(window->events[0].first, "coop:deep_link");
    EXPECT_EQ(window->events[0].second, "\"cccccccccc\"");
    // Announcing does not take it.
    EXPECT_EQ(coop::commands::take_pending_deep_link(), "cccccccccc");
    util::window::set_main_window(nullptr);
}

}  // namespace
