/*
 * Builds the errors raised while the game command is put together and started. Each factory fixes
 * a kind and a display text and, where there is more to tell, adds a payload with the raw detail,
 * a debug form or an error class. kind_name() turns the kind into a word, and debug() joins that
 * word with the payload or the debug form, independently of the display text.
 */
#include "game/bootstrap/error.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace wrenfold::game::bootstrap::error {

using K = ClientBootstrapError::Kind;

ClientBootstrapError ClientBootstrapError::game_dir_not_exist() {
    return {K::GameDirNotExist, "The game directory doesn't exist."};
}
ClientBootstrapError ClientBootstrapError::java_bin_not_exist() {
    return {K::JavaBinNotExist, "The java bin doesn't exist."};
}
ClientBootstrapError ClientBootstrapError::version_file_not_found() {
    return {K::VersionFileNotFound, "The version file (.json) doesn't exist."};
}
ClientBootstrapError ClientBootstrapError::unknown() { return {K::UnknownError, "An unexpected error has occurred."}; }
// The text is formatted before `what` is moved into the payload; the other order would print a
// moved-from string. For "x" the display is "Required data is missing: x" and the payload just
// "x".
ClientBootstrapError ClientBootstrapError::missing_data(std::string what) {
    auto display = fmt::format("Required data is missing: {}", what);
    return {K::MissingData, std::move(display), std::move(what)};
}
ClientBootstrapError ClientBootstrapError::missing_variable(std::string name) {
    auto display = fmt::format("Required launch variable is missing: {}", name);
    return {K::MissingVariable, std::move(display), std::move(name)};
}
ClientBootstrapError ClientBootstrapError::non_utf8_path(std::string path) {
    auto display = fmt::format("Path contains invalid UTF-8: {}", path);
    return {K::NonUtf8Path, std::move(display), std::move(path)};
}
ClientBootstrapError ClientBootstrapError::localized(std::string key) { return {K::Localized, key, key}; }
// `detail` is copied for the display before it is moved into the payload. The empty braces fill
// the debug slot so that `cause` reaches the last parameter.
ClientBootstrapError ClientBootstrapError::any(std::string detail, ErrorClass cause) {
    std::string display = detail;
    return {K::AnyError, std::move(display), std::move(detail), {}, cause};
}
// The caller passes no class here: it is fixed to Invalid.
ClientBootstrapError ClientBootstrapError::json(std::string text) {
    return {K::Json, text, text, {}, {ErrorKind::Invalid, 0}};
}
ClientBootstrapError ClientBootstrapError::io(std::string text, ErrorClass cause) {
    return {K::Io, text, text, {}, cause};
}
// `debug` is kept apart from the payload because debug() prints it without adding quotes.
ClientBootstrapError ClientBootstrapError::client_downloader(std::string text, std::string debug, ErrorClass cause) {
    return {K::ClientDownloaderError, text, text, std::move(debug), cause};
}
ClientBootstrapError ClientBootstrapError::manifest(std::string text, std::string debug, ErrorClass cause) {
    return {K::ManifestError, text, text, std::move(debug), cause};
}
ClientBootstrapError ClientBootstrapError::not_configured(std::string what) {
    auto display = fmt::format("Not configured: {}", what);
    return {K::NotConfigured, std::move(display), std::move(what), {}, {ErrorKind::NotConfigured, 0}};
}

std::string_view kind_name(K kind) {
    switch (kind) {
        case K::GameDirNotExist: return "GameDirNotExist";
        case K::JavaBinNotExist: return "JavaBinNotExist";
        case K::VersionFileNotFound: return "VersionFileNotFound";
        case K::UnknownError: return "UnknownError";
        case K::MissingData: return "MissingData";
        case K::MissingVariable: return "MissingVariable";
        case K::NonUtf8Path: return "NonUtf8Path";
        case K::Localized: return "Localized";
        case K::AnyError: return "AnyError";
        case K::Json: return "Json";
        case K::Io: return "Io";
        case K::ClientDownloaderError: return "ClientDownloaderError";
        case K::ManifestError: return "ManifestError";
        case K::NotConfigured: return "NotConfigured";
    }
    // The switch has no default, so a compiler can warn about a kind left without a name; this
    // line covers a value outside the enumerators.
    return "UnknownError";
}

// Kinds without a payload give the bare name; the rest put their detail in parentheses, so
// missing_variable("x") gives MissingVariable("x").
std::string ClientBootstrapError::debug() const {
    switch (kind_) {
        case K::GameDirNotExist:
        case K::JavaBinNotExist:
        case K::VersionFileNotFound:
        case K::UnknownError: return std::string(kind_name(kind_));
        case K::ClientDownloaderError:
        case K::ManifestError: return fmt::format("{}({})", kind_name(kind_), debug_);
        default: return fmt::format("{}({})", kind_name(kind_), text::quoted(std::string_view(payload_)));
    }
}

}  // namespace wrenfold::game::bootstrap::error
