#pragma once

// The self-update facility: asks an update endpoint whether a newer build is
// offered, downloads it, checks its minisign signature against the
// update-signing key and only then puts it in place of the AppImage the
// launcher runs from (a file beside it, synced, then renamed over it).
//
// The endpoint is a URL whose text may hold "{{target}}", "{{arch}}" and
// "{{current_version}}". It answers 204 when nothing newer is offered, or 200
// with {"version", "notes"?, "pub_date"?, "url", "signature"}: the offered
// version (semantic versioning), release notes as text, the publication
// date, the download address and the text of the download's signature file.
// The signature's trusted comment names the version among its tab-separated
// fields ("version:2.0.8"); an offer whose signed version is not the one it
// names, or not newer than the running one, is not taken.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/net/client.hpp"

namespace wrenfold::updater_support {

// Every failure of the facility; what() is its display text.
class UpdaterError : public Error {
  public:
    using Error::Error;
};

// One received piece: its length and the total the server announced.
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
using FinishCallback = std::function<void()>;

struct UpdaterConfig;

// An offered update, as one check found it.
class Update {
  public:
    const std::string& version() const { return version_; }
    const std::string& current_version() const { return current_version_; }
    const std::optional<std::string>& notes() const { return notes_; }
    const std::optional<std::string>& pub_date() const { return pub_date_; }
    const std::string& download_url() const { return download_url_; }

    // Downloads the update, checks its signature and replaces the program
    // file named by "APPIMAGE" (desktop::own_appimage). Throws UpdaterError; on any failure the
    // program file is left as it was.
    boost::asio::awaitable<void> download_and_install(ChunkCallback on_chunk, FinishCallback on_finish) const;

  private:
    friend class Updater;
    std::shared_ptr<const UpdaterConfig> config_;
    std::string version_, current_version_;
    std::optional<std::string> notes_, pub_date_;
    std::string download_url_, signature_;
};

class Updater {
  public:
    // Asks the endpoints in order; the first answer counts. Nothing when no
    // newer version is offered. Throws UpdaterError.
    boost::asio::awaitable<std::optional<Update>> check() const;

  private:
    friend class UpdaterBuilder;
    explicit Updater(std::shared_ptr<const UpdaterConfig> config) : config_(std::move(config)) {}
    std::shared_ptr<const UpdaterConfig> config_;
};

class UpdaterBuilder {
  public:
    // `public_key`: the update-signing key, a minisign public key.
    UpdaterBuilder(std::string current_version, std::string public_key);

    // Replaces the endpoints. Throws UpdaterError for one that is not an
    // http or https URL.
    UpdaterBuilder endpoints(const std::vector<std::string>& urls) &&;
    // The client for every request; by default one with no proxy but the
    // environment's and the facility's own time-outs.
    UpdaterBuilder client(net::Client client) &&;

    // Throws UpdaterError without an endpoint or a usable public key.
    Updater build() &&;

  private:
    std::string current_version_;
    std::string public_key_;
    std::vector<std::string> endpoints_;
    std::optional<net::Client> client_;
};

// Semantic-version precedence: negative, 0 or positive as a is lower, equal
// to or higher than b. Throws UpdaterError for a text that is not a version.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace wrenfold::updater_support
