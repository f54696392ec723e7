#pragma once

// Polls a condition from the test thread, for fakes and background tasks
// that change state on their own threads.

#include <chrono>
#include <thread>

namespace wrenfold::testing {

// Polls until `done()` holds; the bound only guards against a hang.
template <class F>
bool eventually(F done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace wrenfold::testing
