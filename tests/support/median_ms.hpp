#pragma once

// Median wall times in milliseconds, for benchmarks.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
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

// The medians of `rounds` runs of `f` and of `g`, taken in turn so that both
// see the same machine (benchmarks).
template <class F, class G>
std::pair<double, double> alternating_median_ms(std::size_t rounds, F&& f, G&& g) {
    std::vector<double> a, b;
    const auto time = [](auto& fn) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (std::size_t i = 0; i < rounds; ++i) {
        a.push_back(time(f));
        b.push_back(time(g));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

}  // namespace wrenfold::testing
