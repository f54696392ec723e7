#pragma once

// The error of building and starting the game command. what() is the display
// text, shown to the user as it stands.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace wrenfold::game::bootstrap::error {

class ClientBootstrapError : public Error {
  public:
    enum class Kind {
        GameDirNotExist,
        JavaBinNotExist,
        VersionFileNotFound,
        UnknownError,
        MissingData,
        MissingVariable,
        NonUtf8Path,
        Localized,
        AnyError,
        Json,
        Io,
        ClientDownloaderError,
        ManifestError,
        NotConfigured,
    };

    static ClientBootstrapError game_dir_not_exist();
    static ClientBootstrapError java_bin_not_exist();
    static ClientBootstrapError version_file_not_found();
    static ClientBootstrapError unknown();
    static ClientBootstrapError missing_data(std::string what);
    static ClientBootstrapError missing_variable(std::string name);
    static ClientBootstrapError non_utf8_path(std::string path);
    // A translation key that the page resolves.
    static ClientBootstrapError localized(std::string key);
    // Shown as `detail`, which debug() keeps too; `cause` is the class of
    // the failure it reports, if any.
    static ClientBootstrapError any(std::string detail, ErrorClass cause = {});
    // The wrapping kinds show the wrapped error's text; `debug` is its debug
    // form, `cause` its class (classify), kept for the page.
    static ClientBootstrapError json(std::string text);
    static ClientBootstrapError io(std::string text, ErrorClass cause = {ErrorKind::File, 0});
    static ClientBootstrapError client_downloader(std::string text, std::string debug, ErrorClass cause = {});
    static ClientBootstrapError manifest(std::string text, std::string debug, ErrorClass cause = {});
    // A launch that needs something this build or the settings do not give.
    static ClientBootstrapError not_configured(std::string what);

    // The same failure about `subject` (the file or folder it names, as the
    // failure it wraps named it).
    ClientBootstrapError&& about(std::string subject) && {
        set_subject(std::move(subject));
        return std::move(*this);
    }

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    std::string debug() const;

  private:
    ClientBootstrapError(Kind kind, std::string display, std::string payload = {}, std::string debug = {},
                         ErrorClass cause = {})
        : Error(std::move(display), cause), kind_(kind), payload_(std::move(payload)), debug_(std::move(debug)) {}
    Kind kind_;
    std::string payload_;
    std::string debug_;  // the payload's debug form, when it is not a quoted text
};

std::string_view kind_name(ClientBootstrapError::Kind kind);

}  // namespace wrenfold::game::bootstrap::error
