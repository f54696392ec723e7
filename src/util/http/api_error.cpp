/*
 * Turns one failed web call, held as a variant value, into what the program reads from an error.
 * The constructor works out the display text and the error class once and hands them to the base
 * class; the status, cause and diagnostic text are computed from the stored value when asked for.
 * display, class_of and debug name each alternative, so a new one does not compile until they
 * handle it, while status and cause have a catch-all that accepts it silently.
 */
#include "util/http/api_error.hpp"

#include <fmt/format.h>

#include "platform/excerpt.hpp"
#include "platform/net/status.hpp"
#include "platform/net/url.hpp"
#include "platform/text.hpp"

namespace wrenfold::util::http {
namespace {

// The most of a body that the display and diagnostic texts quote: an answer
// of any size (up to the body limit) is cut there, on a character boundary,
// with its length said, so that an error never weighs what the answer did.
constexpr std::size_t kShownBodyBytes = 4 * 1024;

using wrenfold::net::redact_url;
using wrenfold::net::status_text;

// Joins several lambdas into one callable, so that std::visit picks the one whose parameter type
// matches the alternative held.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Length of the UTF-8 sequence of White_Space at `s`, or 0.
std::size_t white_space_at(std::string_view s) {
    // Reads past the end give 0, which matches none of the bytes tested below, so a sequence cut
    // short by the end of the text is not taken for white space.
    const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    const unsigned c0 = b(0);
    if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
    if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;                                              // U+2000..200A, 2028, 2029, 202F
    if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The result is a view into `s` and lives no longer than its bytes. Text of white space alone is
// used up by the first loop and comes back empty.
std::string_view trim_unicode(std::string_view s) {
    while (const auto n = white_space_at(s)) s.remove_prefix(n);
    for (;;) {
        bool trimmed = false;
        // From the back, the start of the last character is not known, so tails of one to three
        // bytes are tried, and the match must span the whole tail. For "x" and U+00A0, the tail A0
        // gives 0 and the tail C2 A0 gives 2, so two bytes go; for "x a", the tail " a" gives 1,
        // not 2, and nothing is cut.
        for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
            if (white_space_at(s.substr(s.size() - n)) == n) {
                s.remove_suffix(n);
                trimmed = true;
                break;
            }
        }
        if (!trimmed) return s;
    }
}

// An empty body is not replaced by the withheld note; the note counts the stored bytes, before any
// trimming.
std::string shown_body(const std::string& body, bool withhold) {
    if (!withhold || body.empty()) return text::excerpt(trim_unicode(body), kShownBodyBytes);
    return fmt::format("[{} bytes withheld]", body.size());
}

std::string display(const ApiError::Variant& value, bool withhold) {
    return std::visit(
        Overloaded{
            [](const ApiError::Transport& v) {
                return fmt::format("{}: request failed: {}", v.context, v.source.what());
            },
            [](const ApiError::Read& v) {
                return fmt::format("{}: failed to read response (HTTP {}): {}", v.context,
                                   status_text(v.status), v.source.what());
            },
            [&](const ApiError::Status& v) {
                return fmt::format("{} failed: HTTP {} \u2014 {}", v.context, status_text(v.status),
                                   shown_body(v.body, withhold));
            },
            [&](const ApiError::StatusHinted& v) {
                return fmt::format("{} failed (HTTP {}): {} \u2014 {}", v.context, status_text(v.status),
                                   v.hint, shown_body(v.body, withhold));
            },
            [&](const ApiError::Decode& v) {
                // The reader's message may quote values of the body.
                const std::string source =
                    !withhold ? text::excerpt(v.source.what(), kShownBodyBytes)
                    : v.source.location().empty()
                        ? std::string("unexpected response content")
                        : fmt::format("unexpected response content at `{}`", v.source.location());
                return fmt::format("Failed to parse {} response (HTTP {}): {} | body: {}", v.context,
                                   status_text(v.status), source, shown_body(v.body, withhold));
            },
            [](const ApiError::NotFound& v) { return std::string(v.message); },
            [](const ApiError::Serialize& v) {
                return fmt::format("{}: failed to serialize request body: {}", v.context, v.message);
            },
            [](const ApiError::Timeout& v) {
                return fmt::format("{}: request to {} timed out after {}", v.context, redact_url(v.url),
                                   duration_text(v.elapsed));
            },
            [](const ApiError::RetriesExhausted& v) {
                // The last attempt's text was built under that error's own withholding choice and
                // is quoted as it stands.
                return fmt::format("{}: request to {} failed after {} attempts: {}", v.context, redact_url(v.url),
                                   v.attempts, v.last ? v.last->what() : "");
            },
        },
        value);
}

// Transport and Read failures are the HTTP client's kind; a status is Http;
// an answer that does not decode is Unreadable; the retries take the last
// attempt's kind.
ErrorClass class_of(const ApiError::Variant& value) {
    return std::visit(Overloaded{
                          [](const ApiError::Transport& v) { return v.source.error_class(); },
                          [](const ApiError::Read& v) { return v.source.error_class(); },
                          [](const ApiError::Status& v) { return ErrorClass{ErrorKind::Http, v.status}; },
                          [](const ApiError::StatusHinted& v) { return ErrorClass{ErrorKind::Http, v.status}; },
                          [](const ApiError::Decode&) { return ErrorClass{ErrorKind::Unreadable, 0}; },
                          [](const ApiError::NotFound&) { return ErrorClass{}; },
                          [](const ApiError::Serialize&) { return ErrorClass{ErrorKind::Invalid, 0}; },
                          [](const ApiError::Timeout&) { return ErrorClass{ErrorKind::Timeout, 0}; },
                          [](const ApiError::RetriesExhausted& v) {
                              // Uses the class stored in the last error, so a call that ended on
                              // status 503 keeps {Http, 503} through the wrapper.
                              return v.last ? v.last->error_class() : ErrorClass{};
                          },
                      },
                      value);
}

}  // namespace

// The base class is initialised before the members, so display and class_of read `value` while it
// is still whole; only then is it moved into `value_`.
ApiError::ApiError(Variant value, bool withhold_body)
    : wrenfold::Error(display(value, withhold_body), class_of(value)),
      value_(std::move(value)),
      withhold_body_(withhold_body) {}

std::optional<std::uint16_t> ApiError::status() const {
    return std::visit(
        [](const auto& v) -> std::optional<std::uint16_t> {
            // Chooses by the presence of a `status` field, so an alternative added later is
            // covered without a change here. RetriesExhausted has none: when the last attempt
            // ended on 503 this gives nothing, while innermost().status() gives 503.
            if constexpr (requires { v.status; })
                return v.status;
            else
                return std::nullopt;
        },
        value_);
}

// The pointer leads into this error's value or to the last failure it shares, so it must not be
// kept longer than this object. The generic lambda takes only what no exact type above it matches;
// RetriesExhausted can give null too.
const std::exception* ApiError::cause() const {
    return std::visit(Overloaded{
                          [](const Transport& v) -> const std::exception* { return &v.source; },
                          [](const Read& v) -> const std::exception* { return &v.source; },
                          [](const Decode& v) -> const std::exception* { return &v.source; },
                          [](const RetriesExhausted& v) -> const std::exception* { return v.last.get(); },
                          [](const auto&) -> const std::exception* { return nullptr; },
                      },
                      value_);
}

const ApiError& ApiError::innermost() const {
    const ApiError* e = this;
    // Goes through nested wrappers as well; a wrapper without a last failure is itself the answer,
    // so the reference is valid even then.
    while (const auto* r = e->get<RetriesExhausted>()) {
        if (!r->last) break;
        e = r->last.get();
    }
    return *e;
}

std::string ApiError::debug() const {
    const auto q = [](std::string_view s) { return text::quoted(s); };
    const auto body = [&](const std::string& b) {
        // The same withholding rule as in the display text, but the body is not trimmed, and the
        // note is left unquoted, which sets it apart from a body with those very words.
        return withhold_body_ && !b.empty() ? fmt::format("[{} bytes withheld]", b.size())
                                            : q(text::excerpt(b, kShownBodyBytes));
    };
    return std::visit(
        Overloaded{
            [&](const Transport& v) {
                return fmt::format("Transport {{ context: {}, source: {} }}", q(v.context),
                                   q(v.source.what()));
            },
            [&](const Read& v) {
                return fmt::format("Read {{ context: {}, status: {}, source: {} }}", q(v.context), v.status,
                                   q(v.source.what()));
            },
            [&](const Status& v) {
                return fmt::format("Status {{ context: {}, status: {}, body: {} }}", q(v.context), v.status,
                                   body(v.body));
            },
            [&](const StatusHinted& v) {
                return fmt::format("StatusHinted {{ context: {}, status: {}, hint: {}, body: {} }}",
                                   q(v.context), v.status, q(v.hint), body(v.body));
            },
            [&](const Decode& v) {
                const std::string source = withhold_body_ ? q(v.source.location())
                                                          : q(text::excerpt(v.source.what(), kShownBodyBytes));
                return fmt::format("Decode {{ context: {}, status: {}, source: {}, body: {} }}", q(v.context),
                                   v.status, source, body(v.body));
            },
            [&](const NotFound& v) { return fmt::format("NotFound {{ message: {} }}", q(v.message)); },
            [&](const Serialize& v) {
                return fmt::format("Serialize {{ context: {}, message: {} }}", q(v.context), q(v.message));
            },
            [&](const Timeout& v) {
                return fmt::format("Timeout {{ context: {}, url: {}, elapsed: {} }}", q(v.context),
                                   q(redact_url(v.url)), duration_text(v.elapsed));
            },
            [&](const RetriesExhausted& v) {
                // Nests the last attempt's own diagnostic text, so the log shows the whole chain.
                return fmt::format("RetriesExhausted {{ context: {}, url: {}, attempts: {}, last: {} }}",
                                   q(v.context), q(redact_url(v.url)), v.attempts, v.last ? v.last->debug() : "None");
            },
        },
        value_);
}

ApiError status_error(std::string_view context, std::uint16_t status, std::string_view body, const Hint& hint,
                      bool withhold_body) {
    // A name before `::` is looked up among namespaces and types only, so the new variable `text`
    // does not hide the namespace here.
    std::string text = text::lossy_utf8(body);
    // An empty std::function throws when called, hence the test. The hint reads the converted text
    // before it is moved into the error; when it answers nothing, the plain Status below is built.
    if (hint) {
        if (auto h = hint(status, text))
            return ApiError(
                ApiError::StatusHinted{std::string(context), status, std::move(*h), std::move(text)},
                withhold_body);
    }
    return ApiError(ApiError::Status{std::string(context), status, std::move(text)}, withhold_body);
}

}  // namespace wrenfold::util::http
