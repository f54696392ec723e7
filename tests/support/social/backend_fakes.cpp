/*
 * Sets up the loopback servers, canned replies and seeded accounts that tests of the backend
 * clients run on. Constructing BackendFakes points two entries of the origin table at its servers;
 * after that the route methods prepend a fixed base path and hand the reply to the right server,
 * and the request getters look up under the same prefix. The strapi functions build JSON texts for
 * the news routes, strapi_post making the items that strapi_answer wraps. The seed functions write
 * a profiles document and, for this process, have the profiles manager reload it.
 */
#include "support/social/backend_fakes.hpp"

#include <fmt/format.h>

#include "config/folders.hpp"
#include "config/origins.hpp"
#include "platform/date_time.hpp"
#include "platform/json/codec.hpp"
#include "profile/model.hpp"
#include "profile/profiles_manager.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::testing::social {

namespace {

// Adds no separator: the prefixes end in a slash, so "catalog" becomes "/api/v1/servers/catalog"
// and a leading slash in `path` would be doubled.
std::string under(std::string_view prefix, std::string_view path) {
    return std::string(prefix) + std::string(path);
}

// The result carries its own quotes and escapes, so the format strings below leave them out.
std::string json_string(std::string_view s) {
    return json::to_text(std::string(s));
}

profile::ProfilesConfiguration backend_document(const std::string& token, DateTime expires) {
    profile::WrenfoldProfile p;
    p.username = "FoldUser";
    p.unique_id = *Uuid::parse("5b0e3a54-3d5c-4b8e-9a51-6a8f2c7d9e10");
    p.created_at = *DateTime::parse("2024-01-01T00:00:00Z");
    p.session.access_token = token;
    p.session.access_token_expires_at = expires;
    p.session.refresh_token = "FAKETOKEN-backend-refresh";
    // Twice the ten years the valid seeds give the access token, so the refresh token outlasts it
    // in every seed.
    p.session.refresh_token_expires_at = DateTime::now().plus_seconds(20LL * 365 * 86400);
    profile::ProfilesConfiguration doc;
    doc.accounts.emplace_back(std::move(p));
    // Read back from the stored account because `p` has been moved from by now.
    doc.current_profile = doc.accounts.back().unique_id();
    return doc;
}

std::filesystem::path own_profiles_file() {
    return config::folders::FILE_UTIL->launcher_dir / "profiles.json";
}

void write_own(const profile::ProfilesConfiguration& doc) {
    write_file(own_profiles_file(), json::to_text(doc));
    // Without the reload the manager would keep what it had read before the file changed.
    profile::profiles_manager::TEST_reload();
}

}  // namespace

BackendFakes::BackendFakes() {
    config::origins::replace("backend", backend.origin());
    config::origins::replace("backend_content", cms.origin());
}

BackendFakes::~BackendFakes() {
    // A destructor body runs before the members are destroyed, so the table lets go of these
    // addresses while the servers still exist.
    config::origins::reset();
}

void BackendFakes::social(std::string_view path, Reply reply) {
    backend.route(under(kSocialPrefix, path), std::move(reply));
}
void BackendFakes::social(std::string_view path, std::vector<Reply> replies) {
    backend.route(under(kSocialPrefix, path), std::move(replies));
}
std::vector<CapturedRequest> BackendFakes::social_requests(std::string_view path) const {
    return backend.requests(under(kSocialPrefix, path));
}
void BackendFakes::catalogue(std::string_view path, Reply reply) {
    backend.route(under(kCataloguePrefix, path), std::move(reply));
}
void BackendFakes::catalogue(std::string_view path, std::vector<Reply> replies) {
    backend.route(under(kCataloguePrefix, path), std::move(replies));
}
void BackendFakes::catalogue(std::string_view path, ScriptedServer::Handler answer) {
    backend.handle(under(kCataloguePrefix, path), std::move(answer));
}
std::vector<CapturedRequest> BackendFakes::catalogue_requests(std::string_view path) const {
    return backend.requests(under(kCataloguePrefix, path));
}

void BackendFakes::news(Reply reply) {
    cms.route("/api/posts", std::move(reply));
}
void BackendFakes::news(ScriptedServer::Handler answer) {
    cms.handle("/api/posts", std::move(answer));
}
void BackendFakes::news_in(std::string_view encoded_categories, Reply reply) {
    cms.route(under("/api/post/categories/", encoded_categories), std::move(reply));
}
std::string BackendFakes::image(std::string_view name, Reply reply) {
    const std::string path = under("/uploads/", name);
    images.route(path, std::move(reply));
    return images.url(path);
}

std::string BackendFakes::services_json() const {
    return json::to_text(services());
}

// The keys have to match those the constructor replaces. The image host has no entry; clients
// reach it through the URL that image() returns.
std::map<std::string, std::string> BackendFakes::services() const {
    return {{"backend", backend.origin()}, {"backend_content", cms.origin()}};
}

void BackendFakes::releases(Reply reply) {
    backend.route(std::string(kReleasesPath), std::move(reply));
}

std::string strapi_post(long id, std::string_view title, std::string_view category,
                        std::string_view thumbnail_url) {
    std::string thumbnail;
    // The fragment starts with a comma because it follows the "page" object directly; left empty,
    // it still gives valid JSON.
    if (!thumbnail_url.empty())
        thumbnail = fmt::format(R"(,"thumbnail":{{"data":{{"id":9,"attributes":{{"url":{},"mime":"image/png"}}}}}})",
                                json_string(thumbnail_url));
    return fmt::format(
        R"({{"id":{},"attributes":{{"slug":"post-{}","creationDate":"2024-05-01T10:20:30.123Z","category":{},)"
        R"("locale":"en","page":{{"title":{},"description":"About {}","body":"Body {}"}}{}}}}})",
        id, id, json_string(category), json_string(title), id, id, thumbnail);
}

std::string strapi_answer(const std::vector<std::string>& posts, unsigned page, unsigned page_count,
                          unsigned total) {
    // The page numbers are the caller's and are not checked against `posts`; pageSize stays 10
    // even for a single post.
    std::string data;
    for (const auto& p : posts) data += (data.empty() ? "" : ",") + p;
    return fmt::format(R"({{"data":[{}],"meta":{{"pagination":{{"page":{},"pageSize":10,"pageCount":{},"total":{}}}}}}})",
                       data, page, page_count, total);
}

void seed_backend_account(const std::string& token) {
    write_own(backend_document(token, DateTime::now().plus_seconds(10LL * 365 * 86400)));
}

// Does not reload, so the profiles manager of this process keeps its accounts.
void seed_backend_account(const std::string& token, const std::filesystem::path& file) {
    write_file(file, json::to_text(backend_document(token, DateTime::now().plus_seconds(10LL * 365 * 86400))));
}

// A fixed past date keeps the access token expired on whatever day the test runs.
void seed_expired_backend_account() {
    // The refresh token is still good, but the fake's auth routes answer 404:
    // the refresh fails without signing the account out.
    write_own(backend_document("FAKETOKEN-expired", *DateTime::parse("2020-01-01T00:00:00Z")));
}

void seed_signed_out() {
    write_own(profile::ProfilesConfiguration{});
}

}  // namespace wrenfold::testing::social
