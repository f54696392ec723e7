#pragma once

// Loopback fakes of the six upstream version lists and the two loader metas,
// served from the fixtures of this folder, with the origin table pointed at them.

#include "test_paths.hpp"
#include <filesystem>
#include <map>
#include <string>

#include "config/origins.hpp"
#include "support/http/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::testing {

inline std::string fixture(const std::string& name) {
    return read_file(std::filesystem::path(::wrenfold::testing::test_dir()) / "api/version_list_repository/fixtures" /
                     name);
}

// The upstream paths, by list.
inline const std::map<std::string, std::string>& upstream_paths() {
    static const std::map<std::string, std::string> paths{
        {"minecraft", "/mc/game/version_manifest_v2.json"},
        {"forge_meta", "/net/minecraftforge/forge/maven-metadata.json"},
        {"forge_promos", "/net/minecraftforge/forge/promotions_slim.json"},
        {"fabric", "/v2/versions/game"},
        {"optifine", "/api/v1/updater/public/optifine"},
        {"neoforge", "/releases/net/neoforged/neoforge/maven-metadata.xml"},
    };
    return paths;
}

inline const char* const kCatalogueOrigins[] = {"mojang_meta", "forge_files",    "fabric_meta",
                                                "quilt_meta",  "neoforge_maven", "backend"};

struct CatalogueFakes {
    http::ScriptedServer server;

    CatalogueFakes() {
        for (const auto& [list, path] : upstream_paths()) serve(list);
        server.route("/v2/versions/loader/1.20.1", http::Reply::json(fixture("fabric_loader.json")));
        server.route("/v3/versions/loader/1.20.1", http::Reply::json(fixture("quilt_loader.json")));
    }

    // Serves the fixture of one upstream list (again).
    void serve(const std::string& list) {
        static const std::map<std::string, std::string> files{{"minecraft", "version_manifest_v2.json"},
                                                              {"forge_meta", "forge_maven_metadata.json"},
                                                              {"forge_promos", "forge_promotions_slim.json"},
                                                              {"fabric", "fabric_game.json"},
                                                              {"optifine", "optifine.json"},
                                                              {"neoforge", "neoforge_maven_metadata.xml"}};
        const auto body = fixture(files.at(list));
        server.route(upstream_paths().at(list),
                     list == "neoforge" ? http::Reply::text(body) : http::Reply::json(body));
    }

    // Points every catalogue origin of this process at the fake.
    void point_origins() const {
        for (const char* name : kCatalogueOrigins) config::origins::replace(name, server.origin());
    }

    // The same as a --services file for the headless launcher.
    std::string services_json() const {
        std::string out = "{";
        for (const char* name : kCatalogueOrigins) {
            if (out.size() > 1) out += ",";
            out += "\"" + std::string(name) + "\":\"" + server.origin() + "\"";
        }
        return out + "}";
    }
};

}  // namespace wrenfold::testing
