#pragma once

// Sends addresses found in upstream data (loader profile repositories,
// Modrinth and CurseForge file addresses) to the configured mirrors.

#include <optional>
#include <string>
#include <string_view>

namespace wrenfold::modification::cdn {

// The public hosts these rewrites recognise.
inline constexpr std::string_view kFabricMavenHost = "maven.fabricmc.net";
inline constexpr std::string_view kQuiltMavenHost = "maven.quiltmc.org";
inline constexpr std::string_view kModrinthCdnHost = "cdn.modrinth.com";
inline constexpr std::string_view kCurseforgeCdnHost = "edge.forgecdn.net";

// `url` with "https://host" or "http://host" replaced by `base` (without its
// trailing "/"), the rest kept as it is. The host must end where the
// authority does (before "/", ":", "?", "#" or the end), so a longer host or
// one followed by user info is not taken. Unchanged when `base` is absent or
// empty, or `url` is on another host.
std::string rewrite_host(std::string_view url, std::string_view host, std::optional<std::string> base);

// Fabric maven, then Quilt maven, each to its configured mirror.
std::string rewrite_loader_maven(std::string_view url);
std::string rewrite_modrinth_cdn(std::string_view url);
std::string rewrite_curseforge_cdn(std::string_view url);

}  // namespace wrenfold::modification::cdn
