#include "support/loaders/loader_fakes.hpp"

#include <fmt/format.h>

#include "api/version_list_repository/version_list_repository.hpp"
#include "config/origins.hpp"
#include "game/downloader/client_downloader.hpp"
#include "platform/digest/digest.hpp"
#include "support/temp_dir.hpp"
#include "util/http/client.hpp"

namespace wrenfold::testing::loaders {

namespace fs = std::filesystem;
namespace vlr = api::version_list_repository;
using http::Reply;

namespace {

std::string sha1(const std::string& s) { return digest::hash_hex(digest::Algorithm::Sha1, s); }

}  // namespace

fs::path java17_home() {
    return fs::canonical("/usr/bin/java").parent_path().parent_path();
}

void link_java17(const fs::path& launch_dir, std::string_view component) {
    const fs::path platform_dir = launch_dir / "runtime" / std::string(component) / "linux";
    fs::create_directories(platform_dir);
    fs::create_directory_symlink(java17_home(), platform_dir / std::string(component));
}

LoaderServices::LoaderServices(std::string jar, std::string version)
    : game_version(std::move(version)), game_jar(std::move(jar)) {
    for (const char* origin : {"mojang_meta", "mojang_resources", "mojang_libraries"})
        config::origins::replace(origin, server.origin());
    {
        auto config = config::common_config::COMMON_CONFIG->lock();
        saved_ = config->network_settings;
        auto& n = config->network_settings;
        n = {};
        // Trailing slashes as a user may type them: the getters drop them.
        n.fabric_meta_base_url = server.url(kFabricMeta) + "/";
        n.quilt_meta_base_url = server.url(kQuiltMeta);
        n.fabric_maven_base_url = server.url(kFabricMaven) + "//";
        n.quilt_maven_base_url = std::nullopt;
    }
    wrenfold::util::http::replace_http_client();

    server.route("/mojang/client.jar", Reply::text(game_jar));
    const std::string object = "{\"pack\":{}}";
    const std::string h = sha1(object);
    server.route("/" + h.substr(0, 2) + "/" + h, Reply::text(object));
    const std::string index = fmt::format(R"({{"objects":{{"pack.mcmeta":{{"hash":"{}","size":{}}}}}}})", h,
                                          object.size());
    server.route("/mojang/indexes/5.json", Reply::text(index));
    const std::string brigadier = "brigadier classes";
    game_document = fmt::format(
        R"({{"id":"{}","type":"release","mainClass":"net.minecraft.client.main.Main",)"
        R"("downloads":{{"client":{{"sha1":"{}","size":{},"url":"{}"}}}},)"
        R"("assetIndex":{{"id":"5","sha1":"{}","size":{},"totalSize":1,"url":"{}"}},)"
        R"("javaVersion":{{"component":"java-runtime-gamma","majorVersion":17}},)"
        R"("arguments":{{"game":["--username","${{auth_player_name}}","--version","${{version_name}}"],)"
        R"("jvm":["-cp","${{classpath}}"]}},)"
        R"("libraries":[{{"name":"com.mojang:brigadier:1.1.8","downloads":{{"artifact":{}}}}}]}})",
        game_version, sha1(game_jar), game_jar.size(), server.url("/mojang/client.jar"), sha1(index), index.size(),
        server.url("/mojang/indexes/5.json"),
        artifact("com/mojang/brigadier/1.1.8/brigadier-1.1.8.jar", brigadier, "/mojang/brigadier.jar"));
    server.route("/mojang/" + game_version + ".json", Reply::json(game_document));

    vlr::VersionsRepository repository;
    repository.minecraft_versions.versions.push_back(
        vlr::Version{.id = game_version, .type = vlr::Type::Release, .url = server.url("/mojang/" + game_version + ".json")});
    vlr::set_version_repository(std::move(repository));

    // The runtime list names the machine's Java 17, which tests link in place.
    const std::string java = read_file(java17_home() / "bin/java");
    server.route("/mojang/java-bin", Reply::text(java));
    server.route("/mojang/runtime/gamma.json",
                 Reply::json(fmt::format(R"({{"files":{{"bin":{{"type":"directory"}},)"
                                         R"("bin/java":{{"type":"file","executable":true,)"
                                         R"("downloads":{{"raw":{{"sha1":"{}","size":{},"url":"{}"}}}}}}}}}})",
                                         sha1(java), java.size(), server.url("/mojang/java-bin"))));
    server.route(std::string(game::downloader::client_downloader::kJavaRuntimeIndexPath),
                 Reply::json(fmt::format(R"({{"linux":{{"java-runtime-gamma":[{{)"
                                         R"("availability":{{"group":1,"progress":100}},)"
                                         R"("manifest":{{"sha1":"00","size":1,"url":"{}"}},)"
                                         R"("version":{{"name":"17.0.15","released":"2025-04-15T00:00:00+00:00"}}}}]}}}})",
                                         server.url("/mojang/runtime/gamma.json"))));
}

LoaderServices::~LoaderServices() {
    config::common_config::COMMON_CONFIG->lock()->network_settings = saved_;
    wrenfold::util::http::replace_http_client();
    config::origins::reset();
    *vlr::VERSION_REPOSITORY.lock() = nullptr;
}

std::string LoaderServices::profile(std::string_view id, std::string_view game_version, std::string_view main_class,
                                    std::string_view libraries) {
    return fmt::format(R"({{"id":"{}","inheritsFrom":"{}","type":"release","mainClass":"{}",)"
                       R"("arguments":{{"game":["--loader"],"jvm":["-DFabricMcEmu= net.minecraft.client.main.Main "]}},)"
                       R"("libraries":{}}})",
                       id, game_version, main_class, libraries);
}

std::string LoaderServices::profile_path(bool quilt, std::string_view loader_version) const {
    return fmt::format("{}/{}/versions/loader/{}/{}/profile/json", quilt ? kQuiltMeta : kFabricMeta,
                       quilt ? "v3" : "v2", game_version, loader_version);
}

void LoaderServices::serve_profile(bool quilt, std::string_view loader_version, std::string body) {
    server.route(profile_path(quilt, loader_version), Reply::json(std::move(body)));
}

std::string LoaderServices::artifact(std::string_view library_path, const std::string& body,
                                     std::string_view url_path) {
    server.route(std::string(url_path), Reply::text(body));
    return fmt::format(R"({{"path":"{}","sha1":"{}","size":{},"url":"{}"}})", library_path, sha1(body), body.size(),
                       server.url(url_path));
}

void LoaderServices::serve_maven_jar(std::string_view relative) {
    server.route(fmt::format("{}/{}", kFabricMaven, relative), Reply::text(game_jar));
}

OptifineSite::OptifineSite(std::string jar_bytes, Direct how)
    : jar(std::move(jar_bytes)), direct(how), saved_origin_(config::origins::get("optifine_site")) {
    config::origins::replace("optifine_site", server.origin());
    server.handle("/download", [this](const http::CapturedRequest&) {
        if (direct == Direct::Jar) return Reply::text(jar);
        return Reply::text("<html><body>Please wait</body></html>").header("Content-Type", "text/html");
    });
    server.handle("/adloadx", [this](const http::CapturedRequest& r) {
        const std::string name = r.query.substr(r.query.find('=') + 1);
        return Reply::text(fmt::format("<html><a href=\"downloadx?f={}&amp;x=1&amp;y=2\">Download</a></html>", name))
            .header("Content-Type", "text/html; charset=utf-8")
            .header("Set-Cookie", "a=1; Path=/; HttpOnly")
            .header("Set-Cookie", "b=2");
    });
    server.handle("/downloadx", [this](const http::CapturedRequest& r) {
        const std::string name = r.query.substr(r.query.find('=') + 1, r.query.find('&') - r.query.find('=') - 1);
        const bool browser = r.header("User-Agent") == "Mozilla/5.0 (Windows NT 10.0; Win64; x64)" &&
                             r.header("Cookie") == "a=1; b=2" &&
                             r.header("Referer") == server.url("/adloadx?f=" + name);
        return browser ? Reply::text(jar) : Reply::status(403, "forbidden");
    });
}

OptifineSite::~OptifineSite() { config::origins::replace("optifine_site", saved_origin_); }

}  // namespace wrenfold::testing::loaders
