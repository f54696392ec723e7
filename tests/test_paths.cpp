/*
 * Turns build settings into functions: this source compiles only when the build defines each
 * WRENFOLD_ macro used below, while callers link to plain functions and need none of those
 * definitions.
 */
#include "test_paths.hpp"

namespace wrenfold::testing {

const char* test_dir() { return WRENFOLD_TEST_DIR; }
const char* headless_bin() { return WRENFOLD_HEADLESS_BIN; }
const char* crash_child_bin() { return WRENFOLD_CRASH_CHILD_BIN; }
const char* fake_game_jar() { return WRENFOLD_FAKE_GAME_JAR; }
const char* window_bin() { return WRENFOLD_WINDOW_BIN; }
const char* journey_window_bin() { return WRENFOLD_JOURNEY_WINDOW_BIN; }
const char* bridge_probe_bin() { return WRENFOLD_BRIDGE_PROBE_BIN; }
const char* screenshot_dir() { return WRENFOLD_SCREENSHOT_DIR; }
int test_timeout_seconds() { return WRENFOLD_TEST_TIMEOUT_S; }

}  // namespace wrenfold::testing
