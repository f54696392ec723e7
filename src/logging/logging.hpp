#pragma once

// The process logger (log file, standard output, crash-report forwarding) and
// the process's crash reporting.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

#include "platform/crash_report/client.hpp"

namespace wrenfold::logging {

inline constexpr std::string_view kProductName = "Wrenfold";

// "Wrenfold@<version>", computed once.
const std::string& release_name();

// The built-in crash-report endpoint, a build setting; empty unless the build
// names one, and then nothing is sent.
std::string_view built_in_crash_report_endpoint();

// Starts crash reporting for the process. Keep the guard for as long as the
// main routine runs; dropping it flushes pending reports for at most 2 s.
crash_report::Guard init_crash_reporting(std::string endpoint = std::string(built_in_crash_report_endpoint()),
                                         std::string release = release_name());

// Sets the crash-report tag "channel" to "beta" or "stable" from the
// configured update channel. Call once, right after init_crash_reporting.
void set_channel_tag();

// The line layout of both outputs:
// "[YYYY-MM-DD][HH:MM:SS][<target>][LEVEL] <message>", date and time in UTC,
// levels as "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; secrets in the message
// are replaced by "[Filtered]" as in crash reports.
std::unique_ptr<spdlog::formatter> make_line_formatter();

struct LoggerOptions {
    std::filesystem::path logs_dir;  // empty: config::folders::logs_dir()
    bool to_stdout = true;
    std::size_t rotate_at_bytes = 40'000;
    std::size_t rotated_files_kept = 5;  // Wrenfold.1.log … Wrenfold.5.log
};

// Installs the process logger: maximum level info; outputs "Wrenfold.log" in
// the logs folder (created when missing, rotated at 40,000 bytes) and
// standard output; error records become crash-report events, warn and info
// records breadcrumbs. A log file that cannot be opened leaves standard output
// alone in use. Throws Error when a logger is already installed.
void attach_sentry_logger(const LoggerOptions& options = {});

bool is_attached();

// Removes what attach_sentry_logger installed (tests, and a process that
// attaches again).
void detach_logger();

}  // namespace wrenfold::logging
