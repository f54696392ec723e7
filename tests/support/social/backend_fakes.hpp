#pragma once

// Loopback fakes of the launcher backend's community services: the social
// API and the server catalogue (entry "backend"), the Strapi-shaped news
// content service (entry "backend_content") and an image host on the same
// loopback host as the content service. Each is a ScriptedServer, so a test
// sees every request as sent: method, path and query in order, the
// Authorization header or its absence, and the body bytes.
//
//   BackendFakes fakes;                       // origins point here until it goes
//   fakes.social("posts", Reply::json(R"({"items":[]})"));
//   ... invoke("social_feed", R"({"query":{}})") ...
//   EXPECT_EQ(fakes.social_requests("posts").size(), 1u);

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/http/scripted_server.hpp"

namespace wrenfold::testing::social {

using http::CapturedRequest;
using http::Reply;
using http::ScriptedServer;

inline constexpr std::string_view kSocialPrefix = "/api/v1/social/";
inline constexpr std::string_view kCataloguePrefix = "/api/v1/servers/";
inline constexpr std::string_view kReleasesPath = "/api/v1/updater/public/new-updater/releases";

class BackendFakes {
  public:
    // Points "backend" and "backend_content" at the fakes; puts the origin
    // table back when it goes.
    BackendFakes();
    ~BackendFakes();
    BackendFakes(const BackendFakes&) = delete;
    BackendFakes& operator=(const BackendFakes&) = delete;

    // `path` is under the social API base ("posts/a%2Fb/like").
    void social(std::string_view path, Reply reply);
    void social(std::string_view path, std::vector<Reply> replies);
    std::vector<CapturedRequest> social_requests(std::string_view path) const;
    // `path` is under the catalogue base ("catalog", "catalog/x/rules").
    void catalogue(std::string_view path, Reply reply);
    void catalogue(std::string_view path, std::vector<Reply> replies);
    // A catalogue path answered by what `answer` makes of each request (its
    // query, for the pages of the list).
    void catalogue(std::string_view path, ScriptedServer::Handler answer);
    std::vector<CapturedRequest> catalogue_requests(std::string_view path) const;

    // The news list ("/api/posts") and the category route
    // ("/api/post/categories/" + the encoded, comma-joined categories).
    void news(Reply reply);
    void news(ScriptedServer::Handler answer);
    void news_in(std::string_view encoded_categories, Reply reply);
    // The launcher's release notes, page by page (on "backend").
    void releases(Reply reply);
    // An image at "/uploads/<name>" of the image host; returns its URL.
    std::string image(std::string_view name, Reply reply);

    // A services file for wrenfold-headless pointing both entries here.
    std::string services_json() const;
    // Both entries and their fakes' origins.
    std::map<std::string, std::string> services() const;

    ScriptedServer backend;
    ScriptedServer cms;
    ScriptedServer images;
};

// A Strapi post as the content service writes it. An empty `thumbnail_url`
// leaves the thumbnail out.
std::string strapi_post(long id, std::string_view title, std::string_view category,
                        std::string_view thumbnail_url = {});
// A Strapi answer of posts (each a strapi_post text) with its pagination.
std::string strapi_answer(const std::vector<std::string>& posts, unsigned page, unsigned page_count,
                          unsigned total);

// "profiles.json" with one backend account whose access token `token` is
// valid for ten years, selected. For the tests' own process: written into
// the launcher folder and read again; for a headless run: `file`.
void seed_backend_account(const std::string& token);
void seed_backend_account(const std::string& token, const std::filesystem::path& file);
// A backend account whose token has expired (signed in, no usable token).
void seed_expired_backend_account();
// "profiles.json" with no backend account.
void seed_signed_out();

}  // namespace wrenfold::testing::social
