/*
 * Checks which wrenfold links yield a session id and what happens to an id once it has arrived.
 * handle_deep_link keeps the id in a single pending slot, and take_pending_deep_link empties that
 * slot. The window hears of an id only when the started flag is set, so the test runs the waiting
 * half before it sets the flag.
 */
#include "coop/deep_link.hpp"

#include <gtest/gtest.h>

#include "coop/commands/deep_link.hpp"
#include "ipc/invoke.hpp"
#include "support/log_capture.hpp"
#include "support/recording_window.hpp"

namespace {

using namespace wrenfold;

// Ids are lower-cased and have 10 to 64 characters: 9 and 65 fail, 10 and 64 pass. An id in the
// path decides alone, so a bad one is not replaced by a good session value. Query values are
// decoded and trimmed, while %61 in the path stays undecoded and is refused. The scheme ignores
// case, but join does not.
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

TEST(CoopDeepLink, PendingLinkWaitsUntilTakenAndIsAnnouncedAfterStart) {
    wrenfold::testing::LogCapture logs;
    wrenfold::testing::ScopedRecordingWindow window;

    // Before start-up is done the ids only wait; the newer one wins.
    coop::handle_deep_link("aaaaaaaaaa");
    coop::handle_deep_link("bbbbbbbbbb");
    EXPECT_TRUE(window->events().empty());
    EXPECT_EQ(logs.matching("Received co-op join deep link").size(), 2u);
    EXPECT_EQ(ipc::invoke("take_pending_deep_link").json, "\"bbbbbbbbbb\"");
    // The first take emptied the slot, so the older id does not come back.
    EXPECT_EQ(ipc::invoke("take_pending_deep_link").json, "null");

    util::window::IS_LAUNCHER_STARTED = true;
    coop::handle_deep_link("cccccccccc");
    // The payload is JSON text, hence the inner quotes.
    EXPECT_EQ(window->events(), (std::vector<wrenfold::testing::RecordingWindow::Event>{
                                    {"coop:deep_link", "\"cccccccccc\""}}));
    // Announcing does not take it.
    EXPECT_EQ(coop::commands::take_pending_deep_link(), "cccccccccc");
}

}  // namespace
