#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace wrenfold {

// Base of every failure that travels to a command boundary. what() is the
// display text the user interface receives, worded exactly as it is shown.
class Error : public std::runtime_error {
  public:
    explicit Error(std::string message) : std::runtime_error(std::move(message)) {}
};

// The display text of a caught failure: what() of a standard exception,
// "unknown error" for anything else.
inline std::string error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace wrenfold
