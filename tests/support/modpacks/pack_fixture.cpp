#include "support/modpacks/pack_fixture.hpp"

#include <fmt/format.h>

#include "platform/digest/digest.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::testing::modpacks {

namespace fs = std::filesystem;

std::string zip_bytes(const fs::path& dir, const std::string& name, const std::vector<zip::FixtureEntry>& entries) {
    const fs::path p = dir / name;
    zip::write_zip(p, entries);
    return read_file(p);
}

nlohmann::json mrpack_file(const std::string& path, const std::string& url, const std::string& bytes,
                           std::optional<std::string> sha1) {
    nlohmann::json f{{"path", path}, {"downloads", {url}}, {"fileSize", bytes.size()}, {"env", {{"client", "required"}}}};
    f["hashes"] = {{"sha1", sha1 ? *sha1 : digest::hash_hex(digest::Algorithm::Sha1, bytes)}};
    return f;
}

std::string index_json(const nlohmann::json& files, nlohmann::json deps) {
    return nlohmann::json{{"formatVersion", 1}, {"game", "minecraft"}, {"name", "Pack"}, {"versionId", "1"},
                          {"files", files}, {"dependencies", deps}}
        .dump();
}

void PackFixture::serve_mrpack(const std::string& project, const std::string& version, const std::string& bytes) {
    const auto file = cdn_.file(project + ".mrpack", bytes);
    api_.versions(project, {{.id = version, .project_id = project, .version_number = "1.0", .files = {file}}});
}

std::string PackFixture::pack_file(const std::string& project, const std::string& version, const std::string& name,
                                   std::vector<http::Reply> replies) {
    const std::string path = fmt::format("/data/{}/versions/{}/{}", project, version, name);
    cdn_.server().route(path, std::move(replies));
    return cdn_.server().url(path);
}

std::string PackFixture::mrpack(const std::string& name, const std::vector<PackFile>& files,
                                std::vector<zip::FixtureEntry> extra) {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& f : files) {
        const std::string file_name = f.path.substr(f.path.rfind('/') + 1);
        auto replies = f.replies.empty() ? std::vector<http::Reply>{http::Reply::text(f.bytes)} : f.replies;
        listed.push_back(mrpack_file(f.path, pack_file(f.project, f.version, file_name, std::move(replies)), f.bytes));
        if (!f.number.empty()) api_.version({.id = f.version, .project_id = f.project, .version_number = f.number});
    }
    extra.insert(extra.begin(), zip::FixtureEntry{"modrinth.index.json", index_json(listed)});
    return zip_bytes(scratch_, name, extra);
}

std::vector<modrinth::FileFixture> PackFixture::serve_versions(
    const std::string& project, const std::vector<std::tuple<std::string, std::string, std::string>>& versions) {
    std::vector<modrinth::VersionFixture> all;
    std::vector<modrinth::FileFixture> archives;
    for (const auto& [id, number, bytes] : versions) {
        archives.push_back(cdn_.file(id + ".mrpack", bytes));
        all.push_back({.id = id, .project_id = project, .version_number = number, .files = {archives.back()}});
    }
    api_.versions(project, all);
    return archives;
}

}  // namespace wrenfold::testing::modpacks
