#pragma once

// Publishing log text on a public paste service. The service is picked by the
// `pastebin_service` setting; `pastebin_api_url` replaces its base address.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "platform/json/codec.hpp"

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::util::http {

// The answer of the log-form services.
struct LogPasteResponse {
    std::optional<std::string> url;

    static constexpr std::string_view json_name = "LogPasteResponse";
    static constexpr auto json_fields() { return std::tuple{json::field<&LogPasteResponse::url>("url")}; }
};

// Command: fails with "Нечего выгружать" for blank text, else uploads it and
// returns the paste's address.
boost::asio::awaitable<std::string> upload_logs_to_pastebin(std::string content);

// Uploads `text`, cleaned by clean_log_text, once, within the configured
// time-out; returns the paste's address. Throws wrenfold::Error with the
// display text of the failure.
boost::asio::awaitable<std::string> upload_to_pastebin(std::string text);

// `text` with these replaced by "<redacted>": the values of the game's
// "--accessToken", "--xuid" and "--clientId" (after a blank or '='), the token
// after "Bearer " and after "Session ID is token:", the string value of every
// JSON "accessToken" member, and the "access_token" and "refresh_token"
// values of a query or form; and the home directory `home` written as "~".
std::string clean_log_text(std::string_view text, std::string_view home);

// The user's home directory, as clean_log_text takes it.
std::string home_directory();

// Decodes an answer body as text: a UTF-8 or UTF-16 byte-order mark, else the
// charset of `content_type`, else UTF-8; undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace wrenfold::util::http
