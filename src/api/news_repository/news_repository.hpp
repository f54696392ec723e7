#pragma once

// The launcher's news: one page of posts from the content service on the
// backend's content host (Strapi's REST conventions), flattened into
// NewsItem records, and the thumbnails of those posts, each downloaded once
// into the game directory's "cache/news" and served from there afterwards.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ipc/command.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::api::news_repository {

// ---- the content service's answer -------------------------------------------

struct StrapiPagination {
    std::uint32_t page = 0;
    std::uint32_t page_count = 0;
    std::uint32_t total = 0;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "StrapiPagination";
    static constexpr auto json_fields() {
        using json::field;
        using P = StrapiPagination;
        return std::tuple{field<&P::page>("page"), field<&P::page_count>("pageCount"), field<&P::total>("total")};
    }
};

struct StrapiMeta {
    std::optional<StrapiPagination> pagination;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "StrapiMeta";
    static constexpr auto json_fields() { return std::tuple{json::field<&StrapiMeta::pagination>("pagination")}; }
};

struct StrapiPageContent {
    std::string title;
    std::string description;
    std::string body;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "StrapiPageContent";
    static constexpr auto json_fields() {
        using json::field;
        using C = StrapiPageContent;
        return std::tuple{field<&C::title>("title"), field<&C::description>("description"), field<&C::body>("body")};
    }
};

struct StrapiThumbnailAttributes {
    std::string url;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "StrapiThumbnailAttributes";
    static constexpr auto json_fields() { return std::tuple{json::field<&StrapiThumbnailAttributes::url>("url")}; }
};

struct StrapiThumbnailData {
    std::optional<StrapiThumbnailAttributes> attributes;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "StrapiThumbnailData";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&StrapiThumbnailData::attributes>("attributes")};
    }
};

struct StrapiThumbnail {
    std::optional<StrapiThumbnailData> data;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "StrapiThumbnail";
    static constexpr auto json_fields() { return std::tuple{json::field<&StrapiThumbnail::data>("data")}; }
};

struct StrapiAttributes {
    std::string slug;
    std::string creation_date;
    std::string category;
    std::optional<StrapiPageContent> page;
    std::optional<StrapiThumbnail> thumbnail;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "StrapiAttributes";
    static constexpr auto json_fields() {
        using json::field;
        using A = StrapiAttributes;
        return std::tuple{field<&A::slug>("slug"), field<&A::creation_date>("creationDate"),
                          field<&A::category>("category"), field<&A::page>("page"),
                          field<&A::thumbnail>("thumbnail")};
    }
};

struct StrapiPost {
    std::int64_t id = 0;
    StrapiAttributes attributes;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "StrapiPost";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&StrapiPost::id>("id").required(),
                          field<&StrapiPost::attributes>("attributes").required()};
    }
};

struct StrapiResponse {
    std::vector<StrapiPost> data;
    std::optional<StrapiMeta> meta;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "StrapiResponse";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&StrapiResponse::data>("data"), field<&StrapiResponse::meta>("meta")};
    }
};

// ---- what the user interface gets -------------------------------------------

struct NewsItem {
    std::int64_t id = 0;
    std::string slug;
    std::string title;
    std::string description;
    std::string body;
    std::string category;
    std::string creation_date;     // as the service wrote it
    std::optional<std::string> image;  // absolute, or null

    static constexpr std::string_view json_name = "NewsItem";
    static constexpr auto json_fields() {
        using json::field;
        using I = NewsItem;
        return std::tuple{field<&I::id>("id"),
                          field<&I::slug>("slug"),
                          field<&I::title>("title"),
                          field<&I::description>("description"),
                          field<&I::body>("body"),
                          field<&I::category>("category"),
                          field<&I::creation_date>("creation_date"),
                          field<&I::image>("image")};
    }
};

struct NewsPage {
    std::vector<NewsItem> items;
    std::uint32_t page = 0;
    std::uint32_t page_count = 0;
    std::uint32_t total = 0;

    static constexpr std::string_view json_name = "NewsPage";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&NewsPage::items>("items"), field<&NewsPage::page>("page"),
                          field<&NewsPage::page_count>("page_count"), field<&NewsPage::total>("total")};
    }
};

struct NewsQuery {
    std::uint32_t page = 0;
    std::uint32_t page_size = 0;
    std::string locale;
    std::string search;
    std::vector<std::string> categories;
};

// The content host's origin (the outside-origin entry "backend_content").
// Throws config::origins::NotConfigured in a build that names none.
std::string cms_base();

// A thumbnail URL made absolute: "" gives none; text that starts with
// "http://" or "https://" (ASCII case-insensitive) stays as it is; anything
// else is joined to the CMS base with exactly one "/".
std::optional<std::string> build_image_url(std::string_view url);

// The request URL of one page, query included.
std::string news_url(const NewsQuery& q);

// The service's answer as the user interface's page.
NewsPage to_news_page(const StrapiResponse& response);

// One page of news: one plain request, no retry, no credentials. Throws
// Error with the HTTP client's or the JSON reader's text.
boost::asio::awaitable<NewsPage> get_news(NewsQuery q);

// The cache file of an image URL: "<game dir>/cache/news/" and the 64-bit
// FNV-1a of the URL's bytes as 16 lower-case hex digits. None only when the
// settings cannot be read.
std::optional<std::filesystem::path> news_image_cache_path(std::string_view url);

// At most this many bytes of one image are read.
inline constexpr std::size_t kMaxNewsImageBytes = 10 * 1024 * 1024;

// Whether an image may be fetched from `host`: the CMS host, or one of the
// build's extra image hosts.
bool image_host_allowed(std::string_view host);

// The image's bytes: from the cache when its file can be read and holds at
// most kMaxNewsImageBytes, else fetched
// (http(s) on allowed hosts only, redirects only to allowed hosts) and
// stored through a temporary file and a rename. Failures of the cache are
// silent. Throws Error: the HTTP client's text, "HTTP {status}" for a status
// outside 2xx, or "news image host not allowed: {host}". The command
// "get_news_image" is its two halves: the cached image, if any (blocking),
// and the fetch and store of a miss.
std::optional<ipc::Bytes> cached_news_image(const std::string& url);
boost::asio::awaitable<ipc::Bytes> fetch_news_image(std::string url);

void register_commands(ipc::CommandTable& t);

}  // namespace wrenfold::api::news_repository
