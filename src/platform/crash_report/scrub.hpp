#pragma once

// The last guard before a text is logged or sent with a crash report: the
// secrets it may carry are filtered out.

#include <string>
#include <string_view>

namespace wrenfold::crash_report {

inline constexpr std::string_view kFiltered = "[Filtered]";

// `text` with secrets replaced by "[Filtered]": the values of token, secret,
// password, API-key, authorization and cookie keys ("access_token=…",
// "\"refreshToken\":\"…\"", "Authorization: Bearer …"), bearer credentials,
// JSON web tokens, OAuth "code=" parameters and the user part of URLs
// ("https://user:pass@host"). Errs on the side of removing too much.
std::string scrub(std::string_view text);

}  // namespace wrenfold::crash_report
