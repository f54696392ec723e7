#pragma once

// A small crash-report client: breadcrumbs, events and uncaught exceptions,
// sent as envelopes by HTTP POST to one endpoint from a background thread.
// Everything it records passes through scrub() first. Nothing here logs: it is
// fed by the logger and must not feed it back.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::crash_report {

enum class Level { Debug, Info, Warning, Error, Fatal };
std::string_view level_name(Level level);  // "debug" … "fatal"

struct Options {
    // "https://<key>@<host>/<project>"; empty or unusable: nothing is sent,
    // nothing is recorded.
    std::string endpoint;
    std::string release;
    std::string environment = "production";
    std::size_t max_breadcrumbs = 100;
    // How long a shutdown waits for reports still being sent.
    std::chrono::milliseconds shutdown_timeout{2000};
    // Bound of one POST, connection included.
    std::chrono::milliseconds send_timeout{5000};
    std::string client_name = "wrenfold-crash-report/1.0";
};

struct Breadcrumb {
    double timestamp = 0;  // seconds since the epoch
    Level level = Level::Info;
    std::string category;
    std::string message;
};

class Client {
  public:
    explicit Client(Options options);
    // close().
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // False when no usable endpoint is configured.
    bool enabled() const;
    const Options& options() const;

    void set_tag(std::string_view key, std::string_view value);
    // Keeps the newest max_breadcrumbs; they go with every later event.
    void add_breadcrumb(Level level, std::string_view category, std::string_view message);
    std::vector<Breadcrumb> breadcrumbs() const;

    // Queues an event and answers its id ("" when disabled or dropped).
    std::string capture_message(Level level, std::string_view logger, std::string_view message);
    // An unhandled exception (type name and its what()), as a fatal event.
    std::string capture_exception(std::string_view type, std::string_view value, std::string_view mechanism);

    // Waits until every queued report was sent or given up, at most `timeout`;
    // true when none is left.
    bool flush(std::chrono::milliseconds timeout);

    // Flushes for at most shutdown_timeout and stops sending; a send still
    // running then finishes on its own thread. Later reports are dropped.
    void close();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process-wide client: what the logger forwards to and what reports
// uncaught exceptions (through std::set_terminate).
std::shared_ptr<Client> current();

// Keeps crash reporting active; dropping it flushes pending reports for at
// most the shutdown timeout and uninstalls the client and the terminate
// handler.
class [[nodiscard]] Guard {
  public:
    Guard() = default;
    Guard(Guard&& other) noexcept : client_(std::move(other.client_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    const std::shared_ptr<Client>& client() const { return client_; }
    void release();

  private:
    friend Guard init(Options options);
    explicit Guard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
    std::shared_ptr<Client> client_;
};

// Installs a new process-wide client, replacing any earlier one.
Guard init(Options options);

}  // namespace wrenfold::crash_report
