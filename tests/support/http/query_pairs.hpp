#pragma once

// The query pairs of a captured request, decoded ("+" as a space), in the
// order they were sent.

#include <string>
#include <utility>
#include <vector>

#include "platform/text.hpp"

namespace wrenfold::testing::http {

inline std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& query) {
    const auto decode = [](std::string s) {
        for (auto& c : s)
            if (c == '+') c = ' ';
        return text::percent_decode(s);
    };
    std::vector<std::pair<std::string, std::string>> out;
    if (query.empty()) return out;
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        const auto eq = pair.find('=');
        out.emplace_back(decode(pair.substr(0, eq)), eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
        start = end + 1;
    }
    return out;
}

}  // namespace wrenfold::testing::http
