/*
 * Drives the process logger from record to output: one test formats hand-built records, the
 * fixture's tests attach the logger to a temporary folder, log through named loggers and read back
 * the log file, captured standard output, captured records or the report that a fake crash
 * endpoint received. The logger is shared by the process and refuses a second attach, so the
 * fixture detaches it after each test. Records are flushed before the file is read.
 */
#include "logging/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include <spdlog/details/log_msg.h>

#include "config/common_config.hpp"
#include "platform/crash_report/fake_endpoint.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::logging {
namespace {

using wrenfold::testing::TempDir;

// 2024-03-05T07:08:09Z
constexpr std::time_t kInstant = 1709622489;

// Makes a record without any logger. The record holds views of target and text, not copies, so
// both must live until the formatter has run, as they do here.
std::string format(spdlog::level::level_enum level, std::string_view target, std::string_view text) {
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), level,
                                 spdlog::string_view_t(text.data(), text.size()));
    // The constructor stamps the current time; a fixed one lets the whole line be compared.
    msg.time = std::chrono::system_clock::from_time_t(kInstant);
    spdlog::memory_buf_t out;
    make_line_formatter()->format(msg, out);
    return std::string(out.data(), out.size());
}

// A trailing newline gives no empty last element: "a\nb\n" becomes {"a", "b"}. An unfinished last
// line is kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        // Without a further newline nl is npos, and the huge length is cut by substr to what is
        // left.
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Attaches the process logger to a folder of the test's own, detaches after.
class LoggingTest : public ::testing::Test {
  protected:
    // Forces to_stdout off whatever the caller passed; a test that wants standard output calls
    // attach_sentry_logger itself.
    void attach(LoggerOptions options = {}) {
        if (options.logs_dir.empty()) options.logs_dir = dir_.path() / "logs";
        options.to_stdout = false;
        attach_sentry_logger(options);
    }
    // Runs also after a failed ASSERT, and before dir_ is destroyed, so the logger lets go while
    // its folder still exists.
    void TearDown() override { detach_logger(); }
    std::string log_file_text() const { return wrenfold::testing::read_file(dir_ / "logs" / "Wrenfold.log"); }

    TempDir dir_{"logging"};
};

TEST(LoggingLineFormat, UsesUtcAndUpperCaseLevelWords) {
    // A zone far from UTC, so that a local-time layout shows.
    setenv("TZ", "Asia/Kathmandu", 1);
    // The C library need not reread TZ without this call. Kathmandu is 5:45 ahead, so a local-time
    // layout would show 12:53:09 instead of 07:08:09.
    tzset();
    const struct {
        spdlog::level::level_enum level;
        const char* word;
    } cases[] = {
        {spdlog::level::critical, "ERROR"}, {spdlog::level::err, "ERROR"},   {spdlog::level::warn, "WARN"},
        {spdlog::level::info, "INFO"},      {spdlog::level::debug, "DEBUG"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format(c.level, "api::config", "Loaded settings"),
                  fmt::format("[2024-03-05][07:08:09][api::config][{}] Loaded settings\n", c.word));
    unsetenv("TZ");
    tzset();
    // The formatter itself filters secrets: the user info and the token's value go, the host and
    // the parameter's name stay.
    EXPECT_EQ(format(spdlog::level::warn, "util::http", "GET https://a:b@h/?access_token=xyz"),
              "[2024-03-05][07:08:09][util::http][WARN] GET https://[Filtered]@h/?access_token=[Filtered]\n");
}

TEST_F(LoggingTest, WritesInfoAndAboveToTheLogFileInTheLineLayout) {
    attach();
    const auto log = log::get("Wrenfold::startup_timing");
    log->debug("Maximized");
    log->info("first");
    log->warn("second");
    log->error("third");
    log::flush();

    const auto lines = lines_of(log_file_text());
    // Three lines, since the debug record is below the file's level. The check must stop the test,
    // as the loop indexes a table of three rows.
    ASSERT_EQ(lines.size(), 3u) << log_file_text();
    const std::regex layout(
        R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[Wrenfold::startup_timing\]\[([A-Z]+)\] (.*))");
    const char* expected[][2] = {{"INFO", "first"}, {"WARN", "second"}, {"ERROR", "third"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, layout)) << lines[i];
        EXPECT_EQ(m[1], expected[i][0]);
        EXPECT_EQ(m[2], expected[i][1]);
    }
}

TEST_F(LoggingTest, StandardOutputGetsTheSameLines) {
    ::testing::internal::CaptureStdout();
    // Called directly because attach() would turn standard output off.
    attach_sentry_logger({.logs_dir = dir_.path() / "logs", .to_stdout = true});
    log::get("api::config")->info("to both");
    log::get("api::config")->debug("to neither");
    log::flush();
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("to neither"), std::string::npos);
    EXPECT_NE(out.find("][api::config][INFO] to both\n"), std::string::npos) << out;
    // Compares all lines, times included, so neither output may hold a record the other lacks.
    EXPECT_EQ(lines_of(out), lines_of(log_file_text()));
}

TEST_F(LoggingTest, RotatesTheFileAtFortyThousandBytes) {
    attach();
    const auto log = log::get("util::file");
    const std::string filler(100, 'x');
    // A line is 144 to 146 bytes with its prefix and newline, so 600 of them make about 87,000
    // bytes, more than two full files.
    for (int i = 0; i < 600; ++i) log->info("{} {}", i, filler);
    log::flush();

    const auto logs = dir_.path() / "logs";
    ASSERT_TRUE(std::filesystem::exists(logs / "Wrenfold.1.log"));
    EXPECT_LE(std::filesystem::file_size(logs / "Wrenfold.log"), 40'000u);
    EXPECT_LE(std::filesystem::file_size(logs / "Wrenfold.1.log"), 40'000u);
    // A file is closed only when the next line would not fit, so it ends less than one line short
    // of the limit.
    EXPECT_GT(std::filesystem::file_size(logs / "Wrenfold.1.log"), 39'000u);
    // The newest record is in the file begun last.
    EXPECT_NE(log_file_text().find("599 " + filler), std::string::npos);
}

TEST_F(LoggingTest, ASecondAttachIsRefused) {
    attach();
    // The refused call must leave the first attachment working, which the next check confirms.
    EXPECT_THROW(attach(), Error);
    EXPECT_TRUE(is_attached());
}

TEST_F(LoggingTest, AnUnwritableLogFileLeavesTheOtherOutputs) {
    // A file where the logs folder should be.
    wrenfold::testing::write_file(dir_ / "blocked", "not a folder");
    // Set up before the attach, because the warning about the file is logged during it.
    wrenfold::testing::LogCapture capture;
    EXPECT_NO_THROW(attach({.logs_dir = dir_.path() / "blocked" / "logs"}));
    EXPECT_EQ(capture.matching("Cannot write the log file").size(), 1u);
    log::get("api::config")->info("still logged");
    EXPECT_EQ(capture.matching("still logged").size(), 1u);
}

TEST_F(LoggingTest, ErrorRecordsBecomeScrubbedEventsWithEarlierRecordsAsBreadcrumbs) {
    wrenfold::testing::FakeCrashEndpoint fake;
    // Declared after the endpoint, so it is destroyed first, while the endpoint can still take
    // requests.
    auto guard = init_crash_reporting(fake.endpoint());
    config::common_config::COMMON_CONFIG->lock()->network_settings.update_channel =
        config::common_config::UpdateChannel::Beta;
    // Takes no argument: the tag comes from the setting, which therefore has to be changed first.
    set_channel_tag();
    attach();

    const auto log = log::get("profile::auth");
    log->debug("not forwarded");
    log->info("signing in");
    log->warn("token endpoint slow");
    log->error("Refresh failed: {\"access_token\":\"mc-secret-0042\"} Authorization: Bearer mc-secret-0043");
    // Waits until the event is delivered; without it the request list could still be empty.
    ASSERT_TRUE(guard.client()->flush(std::chrono::seconds(20)));

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& body = requests[0].body;
    // Both secrets share this prefix, so one search covers the JSON field and the Bearer header.
    EXPECT_EQ(body.find("mc-secret"), std::string::npos) << body;
    EXPECT_EQ(body.find("not forwarded"), std::string::npos);

    const auto event = wrenfold::testing::envelope_event(body);
    EXPECT_EQ(event.find("release")->as_string(), "Wrenfold@2.0.7");
    EXPECT_EQ(event.find("tags")->find("channel")->as_string(), "beta");
    EXPECT_EQ(event.find("logger")->as_string(), "profile::auth");
    EXPECT_NE(event.find("message")->find("formatted")->as_string().find("[Filtered]"), std::string::npos);
    std::vector<std::pair<std::string, std::string>> crumbs;
    for (const auto& b : event.find("breadcrumbs")->find("values")->items())
        crumbs.emplace_back(b.find("level")->as_string(), b.find("message")->as_string());
    // The warn level appears as "warning" in the event, and the error record is not a breadcrumb
    // of itself.
    const std::vector<std::pair<std::string, std::string>> expected{{"info", "signing in"},
                                                                    {"warning", "token endpoint slow"}};
    EXPECT_EQ(crumbs, expected);

    // Restore the setting for later tests of this process.
    config::common_config::COMMON_CONFIG->lock()->network_settings.update_channel =
        config::common_config::UpdateChannel::Stable;
}

TEST(LoggingRelease, NamesTheProductAndVersion) {
    EXPECT_EQ(release_name(), "Wrenfold@2.0.7");
}

}  // namespace
}  // namespace wrenfold::logging
