#pragma once

// The base of every failure that travels to a command boundary, and the kind
// it carries there. what() is the display text the user interface receives,
// worded exactly as it is shown; the kind (and an HTTP status) goes beside
// it, so that the page picks its sentence without reading the wording.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wrenfold {

// What kind of failure it was, as the page names its sentences. Unknown is
// the kind of a failure nobody has classified: the page then reads its text.
enum class ErrorKind : std::uint8_t {
    Unknown,
    Cancelled,
    NotConfigured,  // a service or key this build goes without
    Offline,        // no route at all: no network
    Timeout,        // a network deadline passed
    Slow,           // the server answered, but only a trickle
    Refused,        // a connection that could not be made
    Broken,         // a connection that broke off: reset, closed early, a short body
    Unresolved,     // a host name that could not be looked up (while a route exists)
    LookupTimeout,  // a host name whose lookup did not end in time: no DNS answer
    ProxyRefused,   // the proxy refused the configured sign-in (407)
    Unreadable,     // a service's answer that could not be read or checked
    Http,           // an answer with an unsuccessful HTTP status
    Disk,           // no space left, a quota reached
    Permission,     // permission denied, a read-only file system
    File,           // any other failure of a local file or folder
    Invalid,        // an argument or a document that is not accepted
    Unsupported,    // something this build cannot do
    Damaged,        // a file that is not what it must be: a digest or size that does not match, a broken archive
    Missing,        // asked for by name and not there (any more): an installation, a version
    Program,        // a program the launcher ran (an installer) ended unsuccessfully
};

// A kind and, for ErrorKind::Http, the status (0 otherwise); for the name
// lookups and the proxy's refusal, the host they are about, and for an
// answer of a server that failed (a status, a reply that does not read), the
// server's host (the page names it), else empty; and, for a failure the page
// has a sentence of its own for, that sentence's name with its arguments
// ("quickStart.optifineList|1.20.1"), the kind then being its cause's, or
// the failure's own where it wraps none. The arguments are names, versions
// and paths, never a cause's text.
struct ErrorClass {
    ErrorKind kind = ErrorKind::Unknown;
    std::uint16_t status = 0;
    std::string host = {};
    std::string reason = {};
    bool operator==(const ErrorClass&) const = default;
};

// The reason field of a failure: `name` and its arguments joined by '|' (an
// argument's own '|' becomes '/', so that it cannot add one).
std::string error_reason(std::string_view name, std::initializer_list<std::string_view> args = {});

// `c` with `reason` as its reason: a cause's kind, said by a sentence of the
// failure's own.
inline ErrorClass with_reason(ErrorClass c, std::string reason) {
    c.reason = std::move(reason);
    return c;
}

// The page's name of a kind ("notConfigured", "http", "unknown").
std::string_view kind_name(ErrorKind kind);

// The kind of the error number of a local call (files, folders, pipes):
// ENOSPC and EDQUOT are Disk, EACCES, EPERM and EROFS Permission, ECANCELED
// Cancelled, every other number File (a local call that timed out, a hard
// link that hung, is a file failure, not a slow network); 0 is Unknown.
// Socket errors (boost::system, from Asio) are classified apart: there
// ETIMEDOUT is Timeout, ECONNREFUSED Refused, ECONNRESET, EPIPE and
// ECONNABORTED Broken, ENETUNREACH and its kin Offline.
ErrorKind kind_of_errno(int err);

// The kind of an error number of a socket call (see kind_of_errno).
ErrorKind kind_of_socket_errno(int err);

class Error : public std::runtime_error {
  public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Unknown, std::uint16_t http_status = 0)
        : std::runtime_error(std::move(message)), class_{kind, http_status} {}
    Error(std::string message, ErrorClass c) : std::runtime_error(std::move(message)), class_(c) {}
    // A failure that wraps `cause` (whose text the message usually quotes):
    // it keeps the cause, and with it the cause's kind.
    Error(std::string message, std::exception_ptr cause)
        : std::runtime_error(std::move(message)), cause_(std::move(cause)) {}
    // One that the page says in a sentence of its own (error_reason), with
    // the kind of `cause`.
    Error(std::string message, std::exception_ptr cause, std::string reason)
        : std::runtime_error(std::move(message)), class_{.reason = std::move(reason)},
          cause_(std::move(cause)) {}

    // The kind set where the failure was born, else its cause's; the reason
    // its own, else its cause's.
    ErrorClass error_class() const;
    ErrorKind error_kind() const { return error_class().kind; }
    const std::exception_ptr& wrapped() const { return cause_; }
    // The file or item this failure itself names ("mods/a.jar"); empty when
    // it names none (subject_of also looks through the causes).
    const std::string& subject() const noexcept { return subject_; }

  protected:
    // For families whose kind is known only after their fields are set.
    void set_class(ErrorClass c) { class_ = c; }
    void set_subject(std::string subject) { subject_ = std::move(subject); }

  private:
    ErrorClass class_;
    std::exception_ptr cause_;
    std::string subject_;
};

// The kind of a caught failure: an Error's own (or its cause's), a system
// error's from its number, a cancelled asynchronous operation's; through
// std::nested_exception where the outer failure has none.
ErrorClass classify(const std::exception_ptr& e);
ErrorClass classify(const std::exception& e);

// The answer's fields beside the error text: `,"kind":"timeout"` and, for
// Http, `,"status":404`, for a class with a host `,"host":"cdn.test"`;
// nothing for Unknown, whose text the page reads; and `,"reason":"…"`
// where there is one.
std::string kind_fields_json(ErrorClass c);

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
