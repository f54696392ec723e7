#pragma once

// Where CurseForge requests go and with which key, and the one way they are
// built: the configured base address or the public API, the user's key or
// the one this build carries, two attempts one second apart.

#include <string>
#include <string_view>
#include <utility>

#include "util/http/api_request.hpp"

namespace wrenfold::modification::curseforge::repository {

// The setting `curseforge_base_url` without trailing "/" (possibly nothing
// at all), or the public API (origin "curseforge_api" with "/v1") when it is
// unset or empty.
std::string get_curseforge_base_url();

// The setting `curseforge_api_key` as it is, or the build's key when it is
// unset or empty. Empty when neither exists.
std::string get_curseforge_api_key();

// The key the build was given (the WRENFOLD_CURSEFORGE_API_KEY setting),
// unscrambled once per process. Empty in a build that names none.
const std::string& default_curseforge_api_key();

// A GET of base + `path` (which may carry a query). The key, when there is
// one, goes as "x-api-key" over https or to this machine only; without one a
// 401 or 403 says that no key is configured.
util::http::ApiRequest curseforge_get(std::string_view path, std::string_view label);

// The same as a POST of `body` as JSON; a body that cannot be written fails
// the request with Serialize before anything is sent.
template <class T>
util::http::ApiRequest curseforge_post(std::string_view path, std::string_view label, const T& body);

namespace detail {
util::http::ApiRequest curseforge_request(std::string method, std::string_view path, std::string_view label);
}

template <class T>
util::http::ApiRequest curseforge_post(std::string_view path, std::string_view label, const T& body) {
    return detail::curseforge_request("POST", path, label).json_body(body);
}

}  // namespace wrenfold::modification::curseforge::repository
