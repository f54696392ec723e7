#include "support/modrinth/fake.hpp"

#include <cctype>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/digest/digest.hpp"

namespace wrenfold::testing::modrinth {

using nlohmann::json;

namespace {

json optional_text(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

json version_value(const VersionFixture& v) {
    json files = json::array();
    for (const auto& f : v.files)
        files.push_back({{"hashes", {{"sha1", f.sha1}, {"sha512", f.sha512}}},
                         {"url", f.url},
                         {"filename", f.filename},
                         {"primary", f.primary},
                         {"size", f.size},
                         {"file_type", nullptr}});
    json deps = json::array();
    for (const auto& d : v.dependencies)
        deps.push_back({{"version_id", nullptr},
                        {"project_id", optional_text(d.project_id)},
                        {"file_name", nullptr},
                        {"dependency_type", optional_text(d.dependency_type)}});
    json out = {{"project_id", v.project_id},
                {"author_id", "author"},
                {"featured", false},
                {"name", "Version " + v.version_number},
                {"version_number", v.version_number},
                {"changelog", ""},
                {"changelog_url", nullptr},
                {"date_published", "2024-01-01T00:00:00Z"},
                {"downloads", 10},
                {"version_type", v.version_type},
                {"status", "listed"},
                {"requested_status", nullptr},
                {"files", files},
                {"dependencies", deps},
                {"game_versions", {"1.20.1"}},
                {"loaders", {"fabric"}}};
    if (v.id) out["id"] = *v.id;
    return out;
}

json hit_value(const HitFixture& h) {
    json out = {{"project_id", h.project_id},
                {"project_type", "mod"},
                {"slug", h.project_id + "-slug"},
                {"author", "someone"},
                {"title", h.title},
                {"description", "about " + h.project_id},
                {"categories", h.categories},
                {"display_categories", h.categories},
                {"versions", h.versions},
                {"downloads", 5000000000LL},
                {"follows", 12},
                {"icon_url", h.icon_url},
                {"date_created", "2023-01-01T00:00:00Z"},
                {"date_modified", "2024-02-03T04:05:06Z"},
                {"latest_version", "v9"},
                {"license", "MIT"},
                {"client_side", "required"},
                {"server_side", "optional"},
                {"gallery", h.gallery}};
    if (h.featured_gallery) out["featured_gallery"] = *h.featured_gallery;
    return out;
}

}  // namespace

std::string version_json(const VersionFixture& v) {
    return version_value(v).dump();
}

std::string versions_json(const std::vector<VersionFixture>& vs) {
    json out = json::array();
    for (const auto& v : vs) out.push_back(version_value(v));
    return out.dump();
}

std::string hit_json(const HitFixture& h) {
    return hit_value(h).dump();
}

std::string projects_json(const std::vector<HitFixture>& hits, int offset, int limit, int total) {
    json list = json::array();
    for (const auto& h : hits) list.push_back(hit_value(h));
    return json{{"hits", list}, {"offset", offset}, {"limit", limit}, {"total_hits", total}}.dump();
}

std::string category_tags_json() {
    return R"([{"icon":"<svg>a</svg>","name":"adventure","project_type":"mod","header":"categories"},)"
           R"({"icon":"<svg>m</svg>","name":"magic","project_type":"mod","header":"categories"},)"
           R"({"icon":"<svg>c</svg>","name":"combat","project_type":"resourcepack","header":"categories"},)"
           R"({"icon":null,"name":"16x","project_type":"resourcepack","header":"resolutions"},)"
           R"({"name":"8x-","project_type":"resourcepack","header":"resolutions"}])";
}

std::string loader_tags_json() {
    return R"([{"icon":"<svg>f</svg>","name":"fabric","supported_project_types":["mod","modpack","plugin"]},)"
           R"({"icon":"<svg>i</svg>","name":"iris","supported_project_types":["shader"]},)"
           R"({"icon":"<svg>n</svg>","name":"none","supported_project_types":[]}])";
}

FileFixture CdnServer::file(const std::string& filename, const std::string& bytes) {
    return file(filename, bytes, {http::Reply::text(bytes).header("Content-Type", "application/java-archive")});
}

FileFixture CdnServer::file(const std::string& filename, const std::string& bytes, std::vector<http::Reply> replies) {
    const std::string path = fmt::format("/data/{}/file.jar", ++next_);
    server_.route(path, std::move(replies));
    FileFixture f;
    f.url = server_.url(path);
    f.filename = filename;
    f.size = bytes.size();
    f.sha1 = digest::hash_hex(digest::Algorithm::Sha1, bytes);
    f.sha512 = digest::hash_hex(digest::Algorithm::Sha512, bytes);
    return f;
}

std::size_t CdnServer::served(const FileFixture& f) const {
    const std::string prefix = server_.origin();
    return server_.requests(f.url.substr(prefix.size())).size();
}

namespace {

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else out += text[i] == '+' ? ' ' : text[i];
    }
    return out;
}

}  // namespace

ModrinthFake::ModrinthFake() {
    server_.route("/v2/tag/category", http::Reply::json(category_tags_json()));
    server_.route("/v2/tag/loader", http::Reply::json(loader_tags_json()));
    server_.handle("/v2/versions", [known = known_](const http::CapturedRequest& r) {
        const auto at = r.query.find("ids=");
        if (at == std::string::npos) return http::Reply::status(400);
        const auto end = r.query.find('&', at);
        const json ids = json::parse(percent_decoded(r.query.substr(at + 4, end == std::string::npos ? end : end - at - 4)),
                                     nullptr, false);
        if (!ids.is_array()) return http::Reply::status(400);
        json out = json::array();
        std::lock_guard g(known->mutex);
        for (const auto& id : ids)
            if (const auto found = id.is_string() ? known->by_id.find(id.get<std::string>()) : known->by_id.end();
                found != known->by_id.end())
                out.push_back(json::parse(found->second));
        return http::Reply::json(out.dump());
    });
}

void ModrinthFake::keep(const std::vector<VersionFixture>& vs) {
    std::lock_guard g(known_->mutex);
    for (const auto& v : vs)
        if (v.id) known_->by_id[*v.id] = version_json(v);
}

void ModrinthFake::versions(const std::string& project_id, std::vector<VersionFixture> all,
                            std::optional<std::vector<VersionFixture>> for_game_version) {
    keep(all);
    const std::string body = versions_json(all);
    const std::optional<std::string> filtered =
        for_game_version ? std::optional<std::string>(versions_json(*for_game_version)) : std::nullopt;
    server_.handle("/v2/project/" + project_id + "/version", [body, filtered](const http::CapturedRequest& r) {
        if (filtered && r.query.find("game_versions=") != std::string::npos) return http::Reply::json(*filtered);
        return http::Reply::json(body);
    });
}

void ModrinthFake::version(const VersionFixture& v) {
    keep({v});
    server_.route("/v2/version/" + v.id.value_or(""), http::Reply::json(version_json(v)));
}

void ModrinthFake::search(std::string body) {
    server_.route("/v2/search", http::Reply::json(std::move(body)));
}

void ModrinthFake::tags_unavailable() {
    server_.route("/v2/tag/category", http::Reply::status(503));
    server_.route("/v2/tag/loader", http::Reply::reset());
}

}  // namespace wrenfold::testing::modrinth
