/*
 * Works out the base address and the key anew for each request and joins them into it. A non-empty
 * user setting wins over the built-in value, and a changed setting reaches the next request. The
 * build's key is scrambled at compile time and restored on first use.
 */
#include "modification/curseforge/repository.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include "config/common_config.hpp"
#include "config/origins.hpp"

#ifndef WRENFOLD_CURSEFORGE_API_KEY
#define WRENFOLD_CURSEFORGE_API_KEY ""
#endif

namespace wrenfold::modification::curseforge::repository {

namespace {

using config::common_config::NetworkSettings;

// Copies the value within the one statement that holds the lock, and turns an empty text into
// none, so that callers need a single test.
std::optional<std::string> setting(std::optional<std::string> NetworkSettings::*key) {
    auto value = config::common_config::COMMON_CONFIG->lock()->network_settings.*key;
    if (value && value->empty()) value.reset();
    return value;
}

// The build's key is kept XOR-ed so that it is not one readable string of
// the binary; this hides it from a casual look only.
constexpr std::string_view kBuildKey = WRENFOLD_CURSEFORGE_API_KEY;
constexpr unsigned char kMask = 0x5a;

// The mask moves with the index and wraps at 256: byte 0 is XOR-ed with 0x5a, byte 1 with 0x5b.
// The same sequence undoes it in default_curseforge_api_key, so the two must change together.
constexpr auto scrambled() {
    std::array<unsigned char, kBuildKey.size()> out{};
    for (std::size_t i = 0; i < kBuildKey.size(); ++i)
        out[i] = static_cast<unsigned char>(kBuildKey[i]) ^ static_cast<unsigned char>(kMask + i);
    return out;
}

constexpr auto kScrambledKey = scrambled();

std::optional<std::string> no_key_hint(std::uint16_t status, std::string_view) {
    if (status == 401 || status == 403) return std::string("no CurseForge API key is configured");
    return std::nullopt;
}

}  // namespace

std::string get_curseforge_base_url() {
    if (auto base = setting(&NetworkSettings::curseforge_base_url)) {
        while (!base->empty() && base->back() == '/') base->pop_back();
        // Nothing is added to a configured base: the "/v1" of the default must be part of the
        // setting if it is wanted.
        return *base;
    }
    return config::origins::require("curseforge_api") + "/v1";
}

const std::string& default_curseforge_api_key() {
    static const std::string KEY = [] {
        std::string key(kScrambledKey.size(), '\0');
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<char>(kScrambledKey[i] ^ static_cast<unsigned char>(kMask + i));
        return key;
    }();
    return KEY;
}

std::string get_curseforge_api_key() {
    if (auto key = setting(&NetworkSettings::curseforge_api_key)) return std::move(*key);
    return default_curseforge_api_key();
}

namespace detail {

util::http::ApiRequest curseforge_request(std::string method, std::string_view path, std::string_view label) {
    // The base ends without a slash, so `path` must begin with one.
    util::http::ApiRequest request(std::move(method), get_curseforge_base_url() + std::string(path));
    // The hint is set only without a key, so a key that is refused is not reported as missing.
    if (std::string key = get_curseforge_api_key(); !key.empty())
        request = std::move(request).credential_header("x-api-key", std::move(key), util::http::Credential::Optional);
    else
        request.hint = no_key_hint;
    request.context = std::string(label);
    // This holds for the POSTs of curseforge_post too, so they must be requests that may be
    // repeated.
    request.retry = util::http::RetryPolicy::remote_read();
    return request;
}

}  // namespace detail

util::http::ApiRequest curseforge_get(std::string_view path, std::string_view label) {
    return detail::curseforge_request("GET", path, label);
}

}  // namespace wrenfold::modification::curseforge::repository
