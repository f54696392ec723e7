#pragma once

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

    DownloadError(Kind kind, std::string message, std::string url = {}, std::uint16_t status = 0)
        : wrenfold::Error(std::move(message)), kind_(kind), url_(std::move(url)), status_(status) {}

    Kind kind() const { return kind_; }
    // The address as shown in the text (user info removed); empty for File.
    const std::string& url() const { return url_; }
    // The answer's status for Kind::Status.
    std::uint16_t status() const { return status_; }

  private:
    Kind kind_;
    std::string url_;
    std::uint16_t status_;
};

}  // namespace wrenfold::download
