#include "game/authlib_injector/agent.hpp"

#include <system_error>

#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "config/origins.hpp"
#include "platform/digest/digest.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "skins/game_session.hpp"
#include "util/http/api_request.hpp"

#ifndef WRENFOLD_AUTHLIB_INJECTOR_SHA256
#define WRENFOLD_AUTHLIB_INJECTOR_SHA256 ""
#endif

namespace wrenfold::game::authlib_injector {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("game::authlib_injector"); }

constexpr std::string_view kAgentArtifactPath = "/artifact/56/authlib-injector-1.2.8.jar";

// What the stored jar's digest is, or nothing when it cannot be read. Blocking.
std::optional<std::string> file_sha256(const fs::path& path) {
    try {
        return digest::hash_file_hex(digest::Algorithm::Sha256, path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_jar(std::string_view body) { return body.size() >= 4 && body.substr(0, 4) == std::string_view("PK\x03\x04", 4); }

}  // namespace

std::string default_agent_url() {
    return config::origins::join("authlib_injector", kAgentArtifactPath).value_or("");
}

std::optional<std::string> expected_agent_sha256() {
    config::common_config::OptionalString configured;
    bool custom_url = false;
    {
        auto settings = config::common_config::COMMON_CONFIG->lock();
        configured = settings->network_settings.authlib_injector_sha256;
        custom_url = !config::common_config::base_url_or(settings->network_settings.authlib_injector_url, "").empty();
    }
    if (configured && !text::is_blank(*configured)) {
        auto digest = digest::normalize_hex(digest::Algorithm::Sha256, *configured);
        if (!digest) logger()->warn("authlib-injector: authlib_injector_sha256 is not a SHA-256 digest");
        return digest;
    }
    // The build's digest belongs to the built-in agent: a jar from another
    // address must bring its own.
    if (custom_url) return std::nullopt;
    return digest::normalize_hex(digest::Algorithm::Sha256, WRENFOLD_AUTHLIB_INJECTOR_SHA256);
}

fs::path agent_path() { return config::folders::FILE_UTIL->launcher_dir / "tools" / "authlib-injector.jar"; }

std::string agent_api_url() { return skins::skins_api_url() + "/"; }

runtime::awaitable<std::optional<fs::path>> ensure_agent() {
    const auto expected = expected_agent_sha256();
    if (!expected) {
        logger()->warn("authlib-injector: no SHA-256 is configured for the agent; playing without it");
        co_return std::nullopt;
    }
    const fs::path path = agent_path();

    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size != 0) {
        const auto check = [path] { return file_sha256(path); };
        const auto actual = co_await runtime::spawn_blocking(check);
        if (actual == expected) co_return path;
        logger()->warn("authlib-injector: {} does not have the expected SHA-256; downloading it again",
                       text::display(path));
    }

    const std::string url = agent_url();
    logger()->info("authlib-injector: downloading from {}", url);
    std::string body;
    try {
        util::http::ApiRequest request("GET", url);
        request.context = "authlib-injector";
        body = co_await std::move(request).bytes();
    } catch (const std::exception& e) {
        logger()->warn("authlib-injector: download failed, playing without it: {}", e.what());
        co_return std::nullopt;
    }
    if (!is_jar(body)) {
        logger()->warn("authlib-injector: {} did not return a jar ({} bytes); playing without it", url, body.size());
        co_return std::nullopt;
    }
    const std::string actual = digest::hash_hex(digest::Algorithm::Sha256, body);
    if (actual != *expected) {
        logger()->warn("authlib-injector: {} sent a jar with SHA-256 {}, expected {}; playing without it", url,
                       actual, *expected);
        co_return std::nullopt;
    }

    const fs::path folder = path.parent_path();
    fs::create_directories(folder, ec);
    if (ec) {
        logger()->warn("authlib-injector: cannot create {}: {}", text::display(folder), text::os_error(ec));
        co_return std::nullopt;
    }
    // A unique temporary name per download, renamed over the jar only once
    // complete: two launches at once never mix their bytes.
    const auto install = [path, body = std::move(body)] {
        return paths::write_atomically(path, body, paths::unique_temp_beside(path), 0644);
    };
    int rc = 0;
    try {
        rc = co_await runtime::spawn_blocking(install);
    } catch (const std::exception&) {
        logger()->warn("authlib-injector: cannot install the agent: background task failed");
        co_return std::nullopt;
    }
    if (rc != 0) {
        logger()->warn("authlib-injector: cannot install the agent: {}", text::os_error(rc));
        co_return std::nullopt;
    }
    co_return path;
}

}  // namespace wrenfold::game::authlib_injector
