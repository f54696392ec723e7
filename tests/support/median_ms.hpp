#pragma once

// The median wall time of `rounds` runs of `f`, in milliseconds (benchmarks).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace wrenfold::testing {

template <class F>
double median_ms(std::size_t rounds, F&& f) {
    std::vector<double> times;
    for (std::size_t i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace wrenfold::testing
