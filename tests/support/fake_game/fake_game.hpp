#pragma once

// The fake game jar (built from the .java files beside this header) and the
// real Java that runs it.

#include <filesystem>

namespace wrenfold::testing::fake_game {

inline std::filesystem::path jar() {
    return WRENFOLD_FAKE_GAME_JAR;
}

}  // namespace wrenfold::testing::fake_game
