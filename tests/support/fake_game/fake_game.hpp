#pragma once

// The fake game jar (built from the .java files beside this header) and the
// real Java that runs it.

#include "test_paths.hpp"
#include <filesystem>

namespace wrenfold::testing::fake_game {

inline std::filesystem::path jar() {
    return ::wrenfold::testing::fake_game_jar();
}

}  // namespace wrenfold::testing::fake_game
