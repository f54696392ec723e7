#pragma once

// Where the test programs and fixtures are. The absolute paths are compiled
// into test_paths.cpp alone, so every other test object is the same in any
// checkout and the compiler cache can share it.

namespace wrenfold::testing {

// The tests/ folder of the source tree.
const char* test_dir();
// The headless runner, the crash-report child and the fake game jar.
const char* headless_bin();
const char* crash_child_bin();
const char* fake_game_jar();
// The window program, the bridge's probe window, and where screenshots go.
const char* window_bin();
// The window program built for journeys with their own update key and
// Discord application id (WRENFOLD_JOURNEY_UPDATE_KEY, WRENFOLD_JOURNEY_DISCORD_APP_ID).
const char* journey_window_bin();
const char* bridge_probe_bin();
const char* screenshot_dir();
// How long ctest lets one test run before it kills it, in seconds.
int test_timeout_seconds();

}  // namespace wrenfold::testing
