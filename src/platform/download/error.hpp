#pragma once

// The one failure of every download road, with the kind the page needs to say
// whether the network, the server, the file or the disk is at fault.

#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace wrenfold::download {

// A download that did not end as a validated file in place. The display text
// names the address without user info.
class DownloadError : public wrenfold::Error {
  public:
    enum class Kind {
        Request,     // nothing usable arrived: connecting, TLS, the request
        Status,      // the server answered with a status outside 2xx
        Incomplete,  // the body broke off or ended short of its announced length
        Invalid,     // the body arrived whole but a validator refused it
        File,        // the temporary file could not be created, written or put in place
                     // (also: a body of unknown size that would fill the disk)
        TooSlow,     // the server sent too little for too long (net::Error::too_slow)
    };

    // The failure's class follows the kind (Request is the HTTP client's
    // own: pass it as `cause_class`); a known cause_class wins.
    DownloadError(Kind kind, std::string message, std::string url = {}, std::uint16_t status = 0,
                  ErrorClass cause_class = {})
        : wrenfold::Error(std::move(message), cause_class.kind != ErrorKind::Unknown ? cause_class
                                                                                    : class_of(kind, status)),
          kind_(kind),
          url_(std::move(url)),
          status_(status) {}

    // The failure of a local call (os_failure): its kind and subject, with `message`.
    DownloadError(Kind kind, std::string message, const wrenfold::Error& cause)
        : DownloadError(kind, std::move(message), {}, 0, cause.error_class()) {
        set_subject(cause.subject());
    }

    Kind kind() const { return kind_; }
    // The address as shown in the text (user info removed); empty for File.
    const std::string& url() const { return url_; }
    // The answer's status for Kind::Status.
    std::uint16_t status() const { return status_; }

  private:
    static ErrorClass class_of(Kind kind, std::uint16_t status) {
        switch (kind) {
            case Kind::Status: return {ErrorKind::Http, status};
            case Kind::Incomplete: return {ErrorKind::Broken, 0};
            case Kind::Invalid: return {ErrorKind::Damaged, 0};
            case Kind::File: return {ErrorKind::File, 0};
            case Kind::TooSlow: return {ErrorKind::Slow, 0};
            case Kind::Request: break;
        }
        return {};
    }

    Kind kind_;
    std::string url_;
    std::uint16_t status_;
};

}  // namespace wrenfold::download
