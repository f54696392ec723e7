#pragma once

// Extra components of an installation (documents of a Prism-style meta
// service): the document cached as components/<uid>/component.json under the
// launch directory, and the libraries it lists.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "game/downloader/downloader.hpp"
#include "game/downloader/service.hpp"
#include "platform/json/value.hpp"

namespace wrenfold::game::downloader::component_downloader {

// The meta service document in the version-JSON form: "id", "mainClass",
// "time" and "releaseTime" filled when absent, the meta service's own keys
// ("formatVersion", "order", "requires", "volatile", "uid") removed. A value
// that is not an object is returned as it is.
json::Value normalize_prism_meta(json::Value document, std::string_view uid);

// The downloads of a document's libraries, destinations under
// launch_directory/libraries; entries without a usable name, address or safe
// relative path are skipped.
std::vector<service::DownloadData> component_libraries(const json::Value& document,
                                                       const std::filesystem::path& launch_directory);

struct DownloadComponent {
    // Makes sure the component's document is cached (fetched from `meta_url`,
    // default the Prism meta service's "/v1", only when there is no cache; a
    // cache is kept whatever version it was fetched for) and downloads its
    // libraries. Throws ClientDownloaderError.
    static boost::asio::awaitable<void> download_component(std::string uid, std::optional<std::string> version,
                                                           std::optional<std::string> meta_url,
                                                           SharedReporter reporter,
                                                           std::filesystem::path launch_directory);
};

}  // namespace wrenfold::game::downloader::component_downloader
