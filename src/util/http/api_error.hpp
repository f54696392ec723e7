#pragma once

// The one failure type of calls to web APIs. what() is the display text that
// commands hand to the user interface and that logs print.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/net/error.hpp"
#include "platform/json/error.hpp"
#include "platform/text.hpp"

namespace wrenfold::util::http {

// Lets a caller add a human hint to an HTTP failure: (status, body text).
using Hint = std::function<std::optional<std::string>(std::uint16_t status, std::string_view body)>;

class ApiError : public wrenfold::Error {
  public:
    // `context` labels name the call ("Version manifest"). Every field owns its
    // text: an error outlives the strings it was built from.
    struct Transport {
        std::string context;
        wrenfold::net::Error source;
    };
    struct Read {
        std::string context;
        std::uint16_t status;
        wrenfold::net::Error source;
    };
    struct Status {
        std::string context;
        std::uint16_t status;
        std::string body;
    };
    struct StatusHinted {
        std::string context;
        std::uint16_t status;
        std::string hint;
        std::string body;
    };
    struct Decode {
        std::string context;
        std::uint16_t status;
        json::Error source;
        std::string body;
    };
    struct NotFound {
        std::string message;
    };
    struct Serialize {
        std::string context;
        std::string message;
    };
    // The display and diagnostic texts show `url` without user info.
    struct Timeout {
        std::string context;
        std::string url;
        std::chrono::nanoseconds elapsed;
    };
    struct RetriesExhausted {
        std::string context;
        std::string url;
        std::uint32_t attempts;
        std::shared_ptr<const ApiError> last;
    };

    using Variant = std::variant<Transport, Read, Status, StatusHinted, Decode, NotFound, Serialize, Timeout,
                                 RetriesExhausted>;
    enum class Kind {
        Transport,
        Read,
        Status,
        StatusHinted,
        Decode,
        NotFound,
        Serialize,
        Timeout,
        RetriesExhausted
    };

    // With `withhold_body` (a request that carries credentials) the display
    // and diagnostic texts say how many body bytes they leave out instead of
    // showing them; the value still holds the body.
    explicit ApiError(Variant value, bool withhold_body = false);

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Variant& value() const { return value_; }
    template <class V>
    const V* get() const {
        return std::get_if<V>(&value_);
    }
    bool body_withheld() const { return withhold_body_; }

    // The HTTP status of Read, Status, StatusHinted and Decode.
    std::optional<std::uint16_t> status() const;

    // The HTTP client's error (Transport, Read), the JSON reader's (Decode),
    // the last attempt's failure (RetriesExhausted); none for the others.
    const std::exception* cause() const;

    // Follows RetriesExhausted to the failure of the last attempt.
    const ApiError& innermost() const;

    // The variant name and its fields by name, for developer logs.
    std::string debug() const;

  private:
    Variant value_;
    bool withhold_body_;
};

// Status for an unsuccessful response, or StatusHinted when `hint` answers.
ApiError status_error(std::string_view context, std::uint16_t status, std::string_view body, const Hint& hint,
                      bool withhold_body = false);

using text::duration_text;

}  // namespace wrenfold::util::http
