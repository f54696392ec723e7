#pragma once

#include <stdexcept>
#include <string>

namespace wrenfold {

// Base of every failure that travels to a command boundary. what() is the
// display text the user interface receives, worded exactly as it is shown.
class Error : public std::runtime_error {
  public:
    explicit Error(std::string message) : std::runtime_error(std::move(message)) {}
};

}  // namespace wrenfold
