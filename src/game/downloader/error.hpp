#pragma once

// The two error families of every game-file download: the failure of one file
// of a batch, and the failure of a downloader operation. what() is the display
// text; debug() the variant name with its payload's debug form.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "game/downloader/downloader.hpp"
#include "platform/error.hpp"

namespace wrenfold::game::downloader::error {

class DownloadError : public wrenfold::Error {
  public:
    enum class Kind { Setup, DownloadDefinition, File, Download, Verification };

    // `cause` is the class of what made the file fail (the last attempt's).
    static DownloadError setup(std::string text, ErrorClass cause = {});
    // `cause` is the class of the failure it reports (a file's 404), if any.
    static DownloadError definition(std::string text, ErrorClass cause = {});
    static DownloadError file(DownloadOutput output, ErrorClass cause = {ErrorKind::File, 0});
    static DownloadError download(DownloadOutput output, ErrorClass cause = {});
    static DownloadError verification(DownloadOutput output);

    // The same failure about `subject` (the folder or file it names).
    DownloadError&& about(std::string subject) && {
        set_subject(std::move(subject));
        return std::move(*this);
    }

    Kind kind() const { return kind_; }
    // The text of Setup and DownloadDefinition.
    const std::string& text() const { return text_; }
    // The record of File, Download and Verification.
    const std::optional<DownloadOutput>& output() const { return output_; }
    std::string debug() const;

  private:
    DownloadError(Kind kind, std::string display, std::string text, std::optional<DownloadOutput> output,
                  ErrorClass cause = {})
        : wrenfold::Error(std::move(display), cause),
          kind_(kind),
          text_(std::move(text)),
          output_(std::move(output)) {}

    Kind kind_;
    std::string text_;
    std::optional<DownloadOutput> output_;
};

std::string_view kind_name(DownloadError::Kind kind);

class ClientDownloaderError : public wrenfold::Error {
  public:
    enum class Kind {
        UnknownError,
        NoSuchVersion,
        NoSuchDirectory,
        DownloadError,  // a background job failed
        ZipError,
        Request,
        IO,
        Json,
        Download,
        JavaRuntimeUnavailable,
    };

    // The plain message as its display. `cause` is the class of the wrapped
    // failure (classify), kept for the page.
    static ClientDownloaderError unknown(std::string text, ErrorClass cause = {});
    static ClientDownloaderError no_such_version();
    static ClientDownloaderError no_such_directory();
    // The wrapping kinds carry the wrapped error's text as their display.
    static ClientDownloaderError task_failure(std::string text, ErrorClass cause = {});
    static ClientDownloaderError zip(std::string text, ErrorClass cause = {ErrorKind::File, 0});
    static ClientDownloaderError request(std::string text, ErrorClass cause = {});
    static ClientDownloaderError io(std::string text, ErrorClass cause = {ErrorKind::File, 0});
    // A failed local call (os_failure, a paths::WriteError): its text, kind and subject.
    static ClientDownloaderError io(const wrenfold::Error& failure);
    static ClientDownloaderError json(std::string text, ErrorClass cause = {ErrorKind::Unreadable, 0});
    static ClientDownloaderError download(DownloadError error);
    static ClientDownloaderError java_runtime_unavailable();

    // The same failure about `subject` (the file or folder it names).
    ClientDownloaderError&& about(std::string subject) && {
        set_subject(std::move(subject));
        return std::move(*this);
    }

    Kind kind() const { return kind_; }
    // The payload text (the plain message of UnknownError, the wrapped text otherwise).
    const std::string& text() const { return text_; }
    const std::optional<DownloadError>& download_error() const { return download_; }
    std::string debug() const;

  private:
    ClientDownloaderError(Kind kind, std::string display, std::string text,
                          std::optional<DownloadError> download = std::nullopt, ErrorClass cause = {})
        : wrenfold::Error(std::move(display), download ? download->error_class() : cause),
          kind_(kind),
          text_(std::move(text)),
          download_(std::move(download)) {}

    Kind kind_;
    std::string text_;
    std::optional<DownloadError> download_;
};

std::string_view kind_name(ClientDownloaderError::Kind kind);

// The class of a version document on disk that does not parse: Damaged, with
// the page's sentence naming the file, which says to remove it (a run that
// finds none fetches it again).
ErrorClass damaged_version_file(const std::filesystem::path& file);

}  // namespace wrenfold::game::downloader::error
