#include "platform/json/error.hpp"

#include <fmt/format.h>

#include "platform/excerpt.hpp"

namespace wrenfold::json {

namespace {

// A message quotes what it found, and a document from outside may hold a
// string, number or key of many megabytes: an error stays small whatever the
// document held.
constexpr std::size_t kMaxMessageBytes = 1024;
constexpr std::size_t kMaxKeyBytes = 256;

}  // namespace

Error::Error(std::string message)
    : Error(message.size() > kMaxMessageBytes ? text::excerpt(message, kMaxMessageBytes) : std::move(message), {}) {}

Error::Error(std::string message, std::vector<std::string> path)
    : wrenfold::Error(compose(message, path), ErrorKind::Invalid), message_(std::move(message)), path_(std::move(path)) {}

std::string Error::location() const {
    std::string out;
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
        if (!out.empty() && !it->starts_with('[')) out += '.';
        out += *it;
    }
    return out;
}

std::string Error::compose(const std::string& message, const std::vector<std::string>& path) {
    if (path.empty()) return message;
    std::string where;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (!where.empty() && !it->starts_with('[')) where += '.';
        where += *it;
    }
    return fmt::format("{} at `{}`", message, where);
}

void Error::rethrow_within(std::string_view key) const {
    auto path = path_;
    path.push_back(text::excerpt(key, kMaxKeyBytes));
    throw Error(message_, std::move(path));
}

void Error::rethrow_within_index(std::size_t index) const {
    auto path = path_;
    path.push_back(fmt::format("[{}]", index));
    throw Error(message_, std::move(path));
}

}  // namespace wrenfold::json
