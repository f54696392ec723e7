#pragma once

// Modpack archives for tests: a Modrinth ".mrpack" whose files the CDN fake
// serves, and the pack's versions listed by the Modrinth fake.
//
//   testing::modpacks::PackFixture packs{modrinth, cdn, scratch_dir};
//   auto v1 = packs.mrpack("v1.mrpack", {{"mods/a.jar", bytes, "A", "a1"}});
//   packs.serve_versions("pack", {{"v1", "1.0", v1}});

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http/scripted_server.hpp"
#include "support/modrinth/fake.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::testing::modpacks {

// One file the pack lists: its path in the game folder, its bytes, and the
// project and version its CDN path names. `replies` answer instead of the
// bytes (a failure, wrong bytes) when given.
struct PackFile {
    std::string path;
    std::string bytes;
    std::string project;
    std::string version;
    std::vector<http::Reply> replies = {};
    // The version number the Modrinth fake gives `version`; none when empty.
    std::string number = "";
};

// The bytes of a ZIP archive of `entries`, written as `dir / name` on the way.
std::string zip_bytes(const std::filesystem::path& dir, const std::string& name,
                      const std::vector<zip::FixtureEntry>& entries);

// One entry of "modrinth.index.json"'s "files"; the SHA-1 is that of `bytes`
// unless given.
nlohmann::json mrpack_file(const std::string& path, const std::string& url, const std::string& bytes,
                           std::optional<std::string> sha1 = std::nullopt);

// A "modrinth.index.json" listing `files`, for Minecraft 1.20.1 with Fabric
// unless `deps` say otherwise.
std::string index_json(const nlohmann::json& files,
                       nlohmann::json deps = {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.7"}});

class PackFixture {
  public:
    // Archives are written into `scratch` as they are built.
    PackFixture(modrinth::ModrinthFake& api, modrinth::CdnServer& cdn, std::filesystem::path scratch)
        : api_(api), cdn_(cdn), scratch_(std::move(scratch)) {}

    // `bytes` served as the only version `version` ("1.0") of project `project`.
    void serve_mrpack(const std::string& project, const std::string& version, const std::string& bytes);

    // A pack file under a Modrinth-like CDN path; gives its address.
    std::string pack_file(const std::string& project, const std::string& version, const std::string& name,
                          std::vector<http::Reply> replies);

    // A Modrinth pack archive of `files` with `extra` entries beside the index.
    std::string mrpack(const std::string& name, const std::vector<PackFile>& files,
                       std::vector<zip::FixtureEntry> extra = {});

    // Project `project` with its versions, newest first: (id, number, archive).
    // Gives the archives' files in the same order. Called again, it replaces
    // the list: a new version is offered.
    std::vector<modrinth::FileFixture> serve_versions(
        const std::string& project, const std::vector<std::tuple<std::string, std::string, std::string>>& versions);

  private:
    modrinth::ModrinthFake& api_;
    modrinth::CdnServer& cdn_;
    std::filesystem::path scratch_;
};

}  // namespace wrenfold::testing::modpacks
