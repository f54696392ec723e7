#pragma once

// Loopback stand-ins for the services a loader installation talks to: one
// server for Mojang (meta, libraries, resources, the Java runtime list), the
// Fabric and Quilt metas and the Fabric maven; and the OptiFine site. The
// game and loader jars are the fake game, so an installed version starts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/common_config.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"

namespace wrenfold::testing::loaders {

// The machine's Java 17 (its home folder).
std::filesystem::path java17_home();

// Makes launch_dir/runtime/<component>/linux/<component> the machine's Java 17.
void link_java17(const std::filesystem::path& launch_dir, std::string_view component);

// The paths of the fake services under the server's origin.
inline constexpr std::string_view kFabricMeta = "/fabric-meta";
inline constexpr std::string_view kQuiltMeta = "/quilt-meta";
inline constexpr std::string_view kFabricMaven = "/fabric-maven";

// While it lives: the origins and loader settings point at `server`, and
// the version catalogue holds `game_version` with its document served.
class LoaderServices {
  public:
    // `game_jar`: the bytes of the client jar and of every loader jar served.
    explicit LoaderServices(std::string game_jar, std::string game_version = "1.20.1");
    ~LoaderServices();
    LoaderServices(const LoaderServices&) = delete;
    LoaderServices& operator=(const LoaderServices&) = delete;

    // A profile as the metas serve it: `libraries` is a JSON array.
    static std::string profile(std::string_view id, std::string_view game_version, std::string_view main_class,
                               std::string_view libraries);
    // Serves `profile` at the Fabric ("/v2") or Quilt ("/v3") profile path.
    void serve_profile(bool quilt, std::string_view loader_version, std::string body);
    std::string profile_path(bool quilt, std::string_view loader_version) const;
    // Serves `body` at `path` and answers its artifact entry (path, sha1, size, url).
    std::string artifact(std::string_view library_path, const std::string& body, std::string_view url_path);
    // Serves the fake game jar as Maven file `relative` under the Fabric maven.
    void serve_maven_jar(std::string_view relative);

    http::DirectEnv env;
    http::ScriptedServer server;
    std::string game_version;
    std::string game_document;  // the vanilla version JSON served
    std::string game_jar;       // the fake game's bytes

  private:
    config::common_config::NetworkSettings saved_;
};

// The OptiFine site: "/download" answers `direct` (the jar or an HTML page),
// "/adloadx" a page that sets two cookies and links "downloadx?f=<name>&amp;x=1",
// and "/downloadx" the jar only to a browser-like request with those cookies
// and the ad page as referer (403 otherwise).
class OptifineSite {
  public:
    enum class Direct { Jar, Html };
    OptifineSite(std::string jar, Direct direct = Direct::Jar);
    ~OptifineSite();

    http::ScriptedServer server;
    std::string jar;
    Direct direct;

  private:
    std::optional<std::string> saved_origin_;
};

}  // namespace wrenfold::testing::loaders
