/*
 * Renders the outcome of one file as a line of text, which the download errors build into their
 * messages.
 */
#include "game/downloader/downloader.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace wrenfold::game::downloader {

void download_result_to_fmt(std::string& sink, const DownloadOutput& output) {
    const std::string status = output.status == 0 ? "no response" : std::to_string(output.status);
    // Text is appended, newline included, so several results can gather in one sink.
    fmt::format_to(std::back_inserter(sink), "{}: (verification: {}) Status: {}\n", text::display(output.path),
                   verify::verify_word(output.verification), status);
}

std::string to_string(const DownloadOutput& output) {
    std::string s;
    download_result_to_fmt(s, output);
    return s;
}

}  // namespace wrenfold::game::downloader
