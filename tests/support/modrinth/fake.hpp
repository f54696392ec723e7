#pragma once

// A Modrinth API fake serving the "/v2" paths from small fixtures, and a
// file server standing in for the Modrinth CDN, both on the scripted server.
//
//   testing::modrinth::CdnServer cdn;
//   testing::modrinth::ModrinthFake api;
//   auto jar = cdn.file("sodium.jar", "bytes");          // served, with its digests
//   api.versions("AANobbMI", {{.id = "v1", .files = {jar}}});
//   ... point `modrinth_base_url` at api.base_url() ...

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http/scripted_server.hpp"

namespace wrenfold::testing::modrinth {

// One file of a version, as "files" lists it.
struct FileFixture {
    std::string url;
    std::string filename;
    bool primary = true;
    std::uint64_t size = 0;
    std::string sha1;
    std::string sha512;
};

struct DependencyFixture {
    std::optional<std::string> project_id;
    std::optional<std::string> dependency_type = "required";
};

struct VersionFixture {
    std::optional<std::string> id = std::nullopt;
    std::string project_id = "proj";
    std::string version_number = "1.0.0";
    std::string version_type = "release";
    std::vector<FileFixture> files = {};
    std::vector<DependencyFixture> dependencies = {};
};

// A search hit; the other keys of a hit get plain values.
struct HitFixture {
    std::string project_id;
    std::string title;
    std::vector<std::string> categories;
    std::vector<std::string> versions;
    std::vector<std::string> gallery;
    std::optional<std::string> featured_gallery;
    std::string icon_url;
};

std::string version_json(const VersionFixture& v);
std::string versions_json(const std::vector<VersionFixture>& vs);
std::string hit_json(const HitFixture& h);
// A search answer.
std::string projects_json(const std::vector<HitFixture>& hits, int offset, int limit, int total);

// The Modrinth CDN: files with the body behaviours of the scripted server.
class CdnServer {
  public:
    CdnServer() = default;

    // Serves `bytes` under a fresh path and describes it as a version file
    // named `filename` (the name need not be usable as a path here).
    FileFixture file(const std::string& filename, const std::string& bytes);
    // The same, with `reply` (or several in turn) answering instead of the plain body.
    FileFixture file(const std::string& filename, const std::string& bytes, std::vector<http::Reply> replies);

    http::ScriptedServer& server() { return server_; }
    std::size_t served(const FileFixture& f) const;

  private:
    http::ScriptedServer server_;
    int next_ = 0;
};

// The API. The tag lists answer the same fixed lists in every test, so a
// repository built by any of them holds the same categories.
class ModrinthFake {
  public:
    ModrinthFake();

    // The address for `modrinth_base_url`: the server's origin with "/v2".
    std::string base_url() const { return server_.url("/v2"); }

    // GET /v2/project/{id}/version answers `all`, or `for_game_version` when
    // the request names game versions and that list is given.
    void versions(const std::string& project_id, std::vector<VersionFixture> all,
                  std::optional<std::vector<VersionFixture>> for_game_version = std::nullopt);
    // GET /v2/version/{id}. Every version given here or to `versions` is
    // also in the answers of GET /v2/versions?ids=[…].
    void version(const VersionFixture& v);
    void search(std::string body);
    // The tag requests fail (network down for the tags) or answer again.
    void tags_unavailable();

    http::ScriptedServer& server() { return server_; }

  private:
    struct Known {
        std::mutex mutex;
        std::map<std::string, std::string> by_id;  // the version's JSON
    };
    void keep(const std::vector<VersionFixture>& vs);

    http::ScriptedServer server_;
    std::shared_ptr<Known> known_ = std::make_shared<Known>();
};

// The fixed tag lists the fake serves.
std::string category_tags_json();
std::string loader_tags_json();

}  // namespace wrenfold::testing::modrinth
