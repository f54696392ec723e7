/*
 * Decides where log lines go and how they look, and connects them to crash reports.
 * attach_sentry_logger builds the sinks (a rotating file, standard output if asked for, and one
 * that feeds the crash-report client), adds them to the logging core and remembers them in one
 * guarded state; detach_logger takes those same sinks out again. The client is set up separately
 * by init_crash_reporting. The sink and set_channel_tag look it up at each use and do nothing
 * while there is none.
 */
#include "logging/logging.hpp"

#include <system_error>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "config/folders.hpp"
#include "host_info/version.hpp"
#include "platform/crash_report/scrub.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/sync/guarded.hpp"
#include "updater_support/updater_support.hpp"

#ifndef WRENFOLD_CRASH_REPORT_ENDPOINT
#define WRENFOLD_CRASH_REPORT_ENDPOINT ""
#endif

namespace wrenfold::logging {

namespace {

// Critical shares the word ERROR, and a value outside the named cases reads as INFO.
std::string_view level_word(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::warn:
            return "WARN";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::trace:
            return "TRACE";
        default:
            return "INFO";
    }
}

// spdlog's own level names are lower-case and say "warning".
class LevelWordFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const auto word = level_word(msg.level);
        dest.append(word.data(), word.data() + word.size());
    }
    // spdlog clones a pattern formatter together with its custom flags. This flag has no state, so
    // a new object is a full copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelWordFlag>();
    }
};

// The message with secrets removed: log files get shared and uploaded.
class ScrubbedMessageFlag final : public spdlog::custom_flag_formatter {
  public:
    // Works on the finished message, so values passed as format arguments go through the scrubber
    // too.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const auto text = crash_report::scrub(std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<ScrubbedMessageFlag>();
    }
};

// Feeds the process-wide crash-report client. It never logs itself: it runs
// inside the shared sink's lock.
class CrashReportSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto client = crash_report::current();
        if (!client) return;
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        const std::string_view text(msg.payload.data(), msg.payload.size());
        // Errors are captured as messages of their own, while warnings and infos are only added as
        // breadcrumbs. Debug and trace lines are dropped.
        switch (msg.level) {
            case spdlog::level::critical:
            case spdlog::level::err:
                client->capture_message(crash_report::Level::Error, target, text);
                break;
            case spdlog::level::warn:
                client->add_breadcrumb(crash_report::Level::Warning, target, text);
                break;
            case spdlog::level::info:
                client->add_breadcrumb(crash_report::Level::Info, target, text);
                break;
            default:
                break;
        }
    }
    // Each message is handed on at once, so this sink holds nothing to flush.
    void flush_() override {}
};

// `sinks` holds exactly what attach_sentry_logger added, so that detaching leaves sinks added
// elsewhere in place.
struct Attached {
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    bool active = false;
};

// Attaching and detaching hold this lock from start to end, so two threads cannot both see
// `active` as false and add sinks twice.
sync::Guarded<Attached> attached;

}  // namespace

const std::string& release_name() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::string release = std::string(kProductName) + "@" + std::string(host_info::kVersion);
    return release;
}

std::string_view built_in_crash_report_endpoint() {
    return WRENFOLD_CRASH_REPORT_ENDPOINT;
}

crash_report::Guard init_crash_reporting(std::string endpoint, std::string release) {
    crash_report::Options options;
    options.endpoint = std::move(endpoint);
    options.release = std::move(release);
    return crash_report::init(std::move(options));
}

void set_channel_tag() {
    const auto client = crash_report::current();
    // A call made before init_crash_reporting is not remembered. The channel is read once per
    // call, so a later change of it needs another call.
    if (!client) return;
    const bool beta = updater_support::configured_channel() == config::common_config::UpdateChannel::Beta;
    client->set_tag("channel", beta ? "beta" : "stable");
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    // Both flags must be registered before set_pattern, which compiles the pattern with the flags
    // known at that moment.
    f->add_flag<LevelWordFlag>('*');
    f->add_flag<ScrubbedMessageFlag>('&');
    // A line reads "[date][time][java][INFO] Found 3 Java candidates to validate", with the time
    // in UTC.
    f->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %&");
    return f;
}

void attach_sentry_logger(const LoggerOptions& options) {
    const auto state = attached.lock();
    // Thrown before anything is built, so the sinks already attached keep working.
    if (state->active)
        throw Error("attempted to set a logger after the logging system was already initialized");

    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    std::string file_failure;
    const auto dir = options.logs_dir.empty() ? config::folders::logs_dir() : options.logs_dir;
    const auto file = dir / (std::string(kProductName) + ".log");
    try {
        std::filesystem::create_directories(dir);
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file.string(), options.rotate_at_bytes, options.rotated_files_kept));
    } catch (const std::exception& e) {
        // A folder or file that cannot be opened does not stop logging. The reason is kept until
        // the other sinks are attached and can carry the warning.
        file_failure = e.what();
    }
    if (options.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    for (auto& s : sinks) {
        // Each sink owns its formatter through a unique_ptr, so one cannot be shared between them.
        s->set_formatter(make_line_formatter());
        s->set_level(spdlog::level::info);
    }
    // Added after the loop on purpose of order: it reads the raw message and level, and needs
    // neither the line formatter nor a level of its own.
    sinks.push_back(std::make_shared<CrashReportSink>());

    log::set_level(spdlog::level::info);
    for (const auto& s : sinks) log::add_sink(s);
    // The loop above must come first, since this move empties the local list.
    state->sinks = std::move(sinks);
    state->active = true;

    if (!file_failure.empty())
        log::get("logging")->warn("Cannot write the log file {}: {}", file.string(), file_failure);
}

bool is_attached() {
    return attached.lock()->active;
}

void detach_logger() {
    const auto state = attached.lock();
    // Makes a second detach do nothing. After a real one the state is reset, and
    // attach_sentry_logger may be called again.
    if (!state->active) return;
    // Flushed while the sinks are still attached, so that buffered lines reach the file.
    log::flush();
    for (const auto& s : state->sinks) log::remove_sink(s);
    *state = {};
    // Sets debug as a fixed level; the level in force before attaching is not stored.
    log::set_level(spdlog::level::debug);
}

}  // namespace wrenfold::logging
