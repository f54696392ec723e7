#pragma once

// One interface over the content catalogues: categories, search, the download
// of a project's file (with what it requires) or of one exact version into a
// content folder, and a project's newest version. Every operation runs
// asynchronously and fails with a wrenfold::Error whose what() is the text
// the user interface shows.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cancellation/cancellation.hpp"
#include "modification/model.hpp"
#include "platform/json/codec.hpp"
#include "platform/sync/guarded.hpp"

namespace wrenfold::modification::provider {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Views into the search command's arguments; the caller keeps them alive
// until the search has finished.
struct SearchParams {
    std::string_view project_type;
    std::uint64_t offset = 0;
    std::uint64_t page_size = 0;
    std::optional<std::string_view> query;
    // Several versions may be given, separated by commas.
    std::optional<std::string_view> game_version;
    std::optional<std::string_view> loader;
    std::optional<std::string_view> sort;
    std::vector<std::string_view> categories;
    std::vector<std::string_view> excluded_categories;
};

struct DownloadRequest {
    // Also the id of the download's cancellation and of its progress events.
    std::string_view project_id;
    std::string_view name;
    std::filesystem::path content_dir;
    std::optional<std::string_view> game_version;
    std::optional<std::string_view> loader;
    std::optional<std::string_view> website_url;
    std::optional<cancellation::CancelWatch> cancel;
};

struct VersionDownloadRequest {
    std::string_view project_id;
    std::string_view version_id;
    std::string_view name;
    std::filesystem::path content_dir;
    std::optional<cancellation::CancelWatch> cancel;
};

struct DownloadedFile {
    // The name of the file now in the content folder.
    std::string file_name;
    std::optional<std::string> version_id;
    std::optional<std::string> version_name;
    friend bool operator==(const DownloadedFile&, const DownloadedFile&) = default;
};

struct RemoteVersion {
    std::string id;
    std::string name;
    friend bool operator==(const RemoteVersion&, const RemoteVersion&) = default;
};

struct ApiCategory {
    std::string id;
    std::string name;

    static constexpr std::string_view json_name = "ApiCategory";
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&ApiCategory::id>("id"), json::field<&ApiCategory::name>("name"));
    }
    friend bool operator==(const ApiCategory&, const ApiCategory&) = default;
};

// Implementations are stateless; one instance of each lives for the whole
// process. The arguments are borrowed until the operation has finished.
class ContentProvider {
  public:
    virtual ~ContentProvider() = default;

    virtual std::string_view id() const = 0;
    virtual awaitable<std::vector<ApiCategory>> categories(std::string project_type) const = 0;
    virtual awaitable<model::ModificationPage> search(const SearchParams& params) const = 0;
    virtual awaitable<DownloadedFile> download(const DownloadRequest& request) const = 0;
    virtual awaitable<DownloadedFile> download_version(const VersionDownloadRequest& request) const = 0;
    // Nothing when the newest candidate is the installed version or there is none.
    virtual awaitable<std::optional<RemoteVersion>> latest_version(std::string project_id,
                                                                    std::string current_version_id,
                                                                    std::optional<std::string> loader,
                                                                    std::string game_version) const = 0;
};

// The process-wide provider of a source id: "modrinth" or "curseforge",
// compared exactly. Throws "Unknown source: {source}".
const ContentProvider& provider_for(std::string_view source);

// The key of one search: SipHash-1-3 (zero keys) over the provider id and
// every parameter, each text closed by a 0xFF byte, counts and presence flags
// as 8 bytes little-endian. An absent and an empty text differ, and so does
// the order of the category lists.
std::uint64_t cache_key(std::string_view provider_id, const SearchParams& params);

// The last pages the providers answered, first in, first out: a hit does not
// make an entry younger, and storing a key already present replaces its page
// in its old place.
class SearchCache {
  public:
    static constexpr std::size_t kCapacity = 64;

    std::optional<model::ModificationPage> get(std::uint64_t key) const;
    void put(std::uint64_t key, model::ModificationPage page);
    std::size_t size() const { return entries_.size(); }

  private:
    std::unordered_map<std::uint64_t, model::ModificationPage> entries_;
    std::deque<std::uint64_t> order_;  // oldest first
};

// Held for one lookup or one put, never across a provider request.
inline sync::Guarded<SearchCache> SEARCH_CACHE;

}  // namespace wrenfold::modification::provider
