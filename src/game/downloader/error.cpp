/*
 * Builds the two levels of download errors and their debug text. DownloadError describes the
 * failure of one download and may carry its DownloadOutput; ClientDownloaderError is the wider
 * error, and its download() factory wraps the first kind whole. Each factory fixes the kind, the
 * message to show and the raw text, and most pass on an ErrorClass for the cause. The debug()
 * methods then choose between output, nested error and raw text by what the factory stored.
 */
#include "game/downloader/error.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace wrenfold::game::downloader::error {

// The prefix goes only into the message; the raw text is kept apart for debug(). For "x" the
// message is "Setup error: x" and the debug form is Setup with a quoted x.
DownloadError DownloadError::setup(std::string text, ErrorClass cause) {
    auto display = fmt::format("Setup error: {}", text);
    return {Kind::Setup, std::move(display), std::move(text), std::nullopt, cause};
}

DownloadError DownloadError::definition(std::string text, ErrorClass cause) {
    auto display = fmt::format("Download definition: {}", text);
    return {Kind::DownloadDefinition, std::move(display), std::move(text), std::nullopt, std::move(cause)};
}

// The message is built from the output before the output is moved into the error, and it ends with
// the newline that to_string adds.
DownloadError DownloadError::file(DownloadOutput output, ErrorClass cause) {
    return {Kind::File, "File creation failed: " + to_string(output), {}, std::move(output), cause};
}

DownloadError DownloadError::download(DownloadOutput output, ErrorClass cause) {
    return {Kind::Download, "Download failed for " + to_string(output), {}, std::move(output), cause};
}

// No cause is asked for: a failed verification is classed as Damaged with status 0.
DownloadError DownloadError::verification(DownloadOutput output) {
    return {Kind::Verification, "Verification failed for " + to_string(output), {}, std::move(output),
            {ErrorKind::Damaged, 0}};
}

std::string_view kind_name(DownloadError::Kind kind) {
    switch (kind) {
        case DownloadError::Kind::Setup: return "Setup";
        case DownloadError::Kind::DownloadDefinition: return "DownloadDefinition";
        case DownloadError::Kind::File: return "File";
        case DownloadError::Kind::Download: return "Download";
        case DownloadError::Kind::Verification: return "Verification";
    }
    // Reached only by a value outside the enumeration, since the switch covers each kind.
    return "Setup";
}

// An error that holds an output prints that record; the others print their quoted raw text without
// the message prefix.
std::string DownloadError::debug() const {
    if (output_) return fmt::format("{}({})", kind_name(kind_), to_string(*output_));
    return fmt::format("{}({})", kind_name(kind_), text::quoted(std::string_view(text_)));
}

ClientDownloaderError ClientDownloaderError::unknown(std::string text, ErrorClass cause) {
    std::string display = text;
    return {Kind::UnknownError, std::move(display), std::move(text), std::nullopt, cause};
}
ClientDownloaderError ClientDownloaderError::no_such_version() { return {Kind::NoSuchVersion, "No such version", {}}; }
ClientDownloaderError ClientDownloaderError::no_such_directory() {
    return {Kind::NoSuchDirectory, "No such directory", {}};
}
// This gives the kind DownloadError, which holds text alone. The kind Download comes from
// download() below and holds a nested error.
ClientDownloaderError ClientDownloaderError::task_failure(std::string text, ErrorClass cause) {
    return {Kind::DownloadError, text, text, std::nullopt, cause};
}
ClientDownloaderError ClientDownloaderError::zip(std::string text, ErrorClass cause) {
    return {Kind::ZipError, text, text, std::nullopt, cause};
}
ClientDownloaderError ClientDownloaderError::request(std::string text, ErrorClass cause) {
    return {Kind::Request, text, text, std::nullopt, cause};
}
ClientDownloaderError ClientDownloaderError::io(std::string text, ErrorClass cause) {
    return {Kind::IO, text, text, std::nullopt, cause};
}
// The class and subject of the platform error are carried over, so rewording it as IO does not
// lose which thing failed.
ClientDownloaderError ClientDownloaderError::io(const wrenfold::Error& failure) {
    ClientDownloaderError error = io(failure.what(), failure.error_class());
    error.set_subject(failure.subject());
    return error;
}
ClientDownloaderError ClientDownloaderError::json(std::string text, ErrorClass cause) {
    return {Kind::Json, text, text, std::nullopt, cause};
}
ClientDownloaderError ClientDownloaderError::download(DownloadError error) {
    // Message and subject are copied out first, because the error is moved into the result just
    // below.
    std::string display = error.what();
    std::string subject = error.subject();
    ClientDownloaderError out{Kind::Download, display, display, std::move(error)};
    out.set_subject(std::move(subject));
    return out;
}
ClientDownloaderError ClientDownloaderError::java_runtime_unavailable() {
    return {Kind::JavaRuntimeUnavailable, "No Java runtime is published for this platform", {}};
}

// The reason pairs a message key with the file's display path as its argument.
ErrorClass damaged_version_file(const std::filesystem::path& file) {
    return {.kind = ErrorKind::Damaged,
            .reason = error_reason("err.versionFileDamaged", {text::display(file)})};
}

std::string_view kind_name(ClientDownloaderError::Kind kind) {
    using K = ClientDownloaderError::Kind;
    switch (kind) {
        case K::UnknownError: return "UnknownError";
        case K::NoSuchVersion: return "NoSuchVersion";
        case K::NoSuchDirectory: return "NoSuchDirectory";
        case K::DownloadError: return "DownloadError";
        case K::ZipError: return "ZipError";
        case K::Request: return "Request";
        case K::IO: return "IO";
        case K::Json: return "Json";
        case K::Download: return "Download";
        case K::JavaRuntimeUnavailable: return "JavaRuntimeUnavailable";
    }
    return "UnknownError";
}

std::string ClientDownloaderError::debug() const {
    using K = Kind;
    switch (kind_) {
        // These kinds carry no text of their own, so the bare name is the whole debug form.
        case K::NoSuchVersion:
        case K::NoSuchDirectory:
        case K::JavaRuntimeUnavailable: return std::string(kind_name(kind_));
        // Relies on the nested error being present, as download() leaves it. The result nests, for
        // example Download(Setup(...)).
        case K::Download: return fmt::format("Download({})", download_->debug());
        default: return fmt::format("{}({})", kind_name(kind_), text::quoted(std::string_view(text_)));
    }
}

}  // namespace wrenfold::game::downloader::error
