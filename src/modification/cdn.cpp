#include "modification/cdn.hpp"

#include "config/common_config.hpp"

namespace wrenfold::modification::cdn {

using config::common_config::COMMON_CONFIG;
using config::common_config::NetworkSettings;

namespace {

bool ends_authority(std::string_view rest) {
    if (rest.empty()) return true;
    const char c = rest.front();
    return c == '/' || c == ':' || c == '?' || c == '#';
}

std::optional<std::string> setting(std::optional<std::string> NetworkSettings::*key) {
    return COMMON_CONFIG->lock()->network_settings.*key;
}

}  // namespace

std::string rewrite_host(std::string_view url, std::string_view host, std::optional<std::string> base) {
    if (!base || base->empty()) return std::string(url);
    while (!base->empty() && base->back() == '/') base->pop_back();
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (!url.starts_with(scheme) || !url.substr(scheme.size()).starts_with(host)) continue;
        const std::string_view rest = url.substr(scheme.size() + host.size());
        if (!ends_authority(rest)) break;
        return *base + std::string(rest);
    }
    return std::string(url);
}

std::string rewrite_loader_maven(std::string_view url) {
    std::string out = rewrite_host(url, kFabricMavenHost, setting(&NetworkSettings::fabric_maven_base_url));
    return rewrite_host(out, kQuiltMavenHost, setting(&NetworkSettings::quilt_maven_base_url));
}

std::string rewrite_modrinth_cdn(std::string_view url) {
    return rewrite_host(url, kModrinthCdnHost, setting(&NetworkSettings::modrinth_cdn_base_url));
}

std::string rewrite_curseforge_cdn(std::string_view url) {
    return rewrite_host(url, kCurseforgeCdnHost, setting(&NetworkSettings::curseforge_cdn_base_url));
}

}  // namespace wrenfold::modification::cdn
