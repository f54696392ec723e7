#pragma once

// A CurseForge API fake serving the "/v1" paths from small fixtures, and a
// file server standing in for the CurseForge CDN, both on the scripted server.
//
//   testing::curseforge::CdnServer cdn;
//   testing::curseforge::CurseForgeFake api;
//   auto jar = cdn.file(11, "jei.jar", "bytes");      // served under a fresh path
//   api.files("238222", {jar});
//   ... point `curseforge_base_url` at api.base_url() ...

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/http/scripted_server.hpp"

namespace wrenfold::testing::curseforge {

// One file of a project, as "data" lists it.
struct FileFixture {
    std::int64_t id = 0;
    std::optional<std::string> display_name = std::nullopt;
    std::string file_name = {};
    std::optional<std::string> download_url = std::nullopt;
    std::uint64_t file_length = 0;
    std::int32_t release_type = 1;
    // (modId, relationType)
    std::vector<std::pair<std::int64_t, std::int32_t>> dependencies = {};
    std::vector<std::string> game_versions = {"1.20.1", "Fabric"};
};

// A search hit; the other keys of a project get plain values.
struct ModFixture {
    std::int64_t id = 0;
    std::string name = {};
    std::optional<std::string> logo_thumbnail = std::nullopt;
    std::vector<std::string> authors = {};
    std::optional<std::string> website_url = std::nullopt;
    // (slug, classId, parentCategoryId)
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> categories = {};
    std::vector<std::string> screenshots = {};
};

std::string file_json(const FileFixture& f);
// A file listing with its pagination.
std::string files_json(const std::vector<FileFixture>& files);
std::string mod_json(const ModFixture& m);
// A search answer of these projects; "totalCount" is `total`.
std::string search_json(const std::vector<ModFixture>& mods, int total);
// The fixed category list the fake serves in every test, so a category list
// cached by any of them is the same: class 6 (mods) with "adventure" (1),
// "magic" (2) and the sub-category "tech-sub" (3) below "adventure"; class 12
// (resource packs) with "medieval" (4); class 4471 (modpacks) with "quests"
// (5); the class entries themselves; one entry without class keys.
std::string categories_json();

// The CDN: files with the body behaviours of the scripted server.
class CdnServer {
  public:
    CdnServer() = default;

    // Serves `bytes` under a fresh path and describes it as file `id` named
    // `file_name` (the name need not be usable as a path here).
    FileFixture file(std::int64_t id, const std::string& file_name, const std::string& bytes);
    // The same, with `replies` answering in turn instead of the plain body.
    FileFixture file(std::int64_t id, const std::string& file_name, const std::string& bytes,
                     std::vector<http::Reply> replies);

    std::string origin() const { return server_.origin(); }
    http::ScriptedServer& server() { return server_; }
    std::size_t served(const FileFixture& f) const;

  private:
    http::ScriptedServer server_;
    int next_ = 0;
};

class CurseForgeFake {
  public:
    CurseForgeFake();

    // The address for `curseforge_base_url`: the server's origin with "/v1".
    std::string base_url() const { return server_.url("/v1"); }

    // GET /v1/mods/{project}/files answers `all`, or `for_game_version` when
    // the request names a game version and that list is given.
    void files(const std::string& project_id, std::vector<FileFixture> all,
               std::optional<std::vector<FileFixture>> for_game_version = std::nullopt);
    // GET /v1/mods/{project}/files/{id}.
    void file(const std::string& project_id, const FileFixture& f);
    // GET /v1/mods/search.
    void search(std::string body);

    http::ScriptedServer& server() { return server_; }

  private:
    http::ScriptedServer server_;
};

}  // namespace wrenfold::testing::curseforge
