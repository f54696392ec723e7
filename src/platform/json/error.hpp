#pragma once

// The failure of the JSON codec, which says where in a document a value was
// wrong so that a damaged settings file names its field.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace wrenfold::json {

// A document or value that cannot be read or written. The message names what
// was found and what was expected; the location names the key path inside the
// document ("network_settings.update_channel", "skins[0]").
class Error : public wrenfold::Error {
  public:
    explicit Error(std::string message);

    const std::string& message() const { return message_; }
    std::string location() const;

    // Records that the failure happened inside `key` (outermost last).
    [[noreturn]] void rethrow_within(std::string_view key) const;
    [[noreturn]] void rethrow_within_index(std::size_t index) const;

  private:
    Error(std::string message, std::vector<std::string> path);
    static std::string compose(const std::string& message, const std::vector<std::string>& path);

    std::string message_;
    std::vector<std::string> path_;  // innermost first
};

}  // namespace wrenfold::json
