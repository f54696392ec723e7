/*
 * Shows the program's status as Discord presence and keeps the blocking IPC calls on one detached
 * worker thread. The public functions turn a request into a Job and offer it to a bounded Channel;
 * the first offer creates the channel and starts the worker. `run_worker` takes the jobs in order
 * and alone owns the Client, so the connection needs no lock. A Clear job carries a promise,
 * through which `discord_ipc_disconnect` waits for the worker, but only for a limited time.
 */
#include "discord/discord.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "config/common_config.hpp"
#include "ipc/command.hpp"
#include "platform/discord_ipc/client.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/sync/guarded.hpp"
#include "translation/translation.hpp"

#ifndef WRENFOLD_DISCORD_APPLICATION_ID
#define WRENFOLD_DISCORD_APPLICATION_ID ""
#endif
#ifndef WRENFOLD_SITE_URL
#define WRENFOLD_SITE_URL ""
#endif

namespace wrenfold::discord {

using discord_ipc::Client;
using discord_ipc::IpcError;

namespace {

// The worker is never joined and may still run while the process exits, so
// what it touches is never destroyed.
const std::shared_ptr<spdlog::logger>& logger() {
    static const auto* log = new std::shared_ptr<spdlog::logger>(log::get("discord"));
    return *log;
}

// Turns an empty build value into an absent one, so that later code has a single case to test.
std::optional<std::string> non_empty(std::string_view v) {
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

// The build's values and the worker's pacing; tests replace them.
struct Settings {
    std::optional<std::string> application_id = non_empty(WRENFOLD_DISCORD_APPLICATION_ID);
    std::optional<std::string> site_url = non_empty(WRENFOLD_SITE_URL);
    Timings timings;
};

sync::Guarded<Settings>& settings_slot() {
    static auto* s = new sync::Guarded<Settings>;
    return *s;
}
// Returns a copy, so the lock is not held while the worker connects or sleeps.
Settings settings() {
    return settings_slot().copy();
}

bool show_discord() {
    return config::common_config::COMMON_CONFIG->lock()->show_discord;
}

// A key without a translation is returned unchanged as the text.
std::string translated(std::string_view key) {
    const auto text = translation::try_translate(get_locale(), key);
    return std::string(text ? *text : key);
}

// A bounded queue with many senders and one receiver, the worker.
class Channel {
  public:
    // Full can pass once the worker catches up; Gone is final.
    enum class Offer { Queued, Full, Gone };

    Offer try_send(Job job) {
        {
            std::lock_guard g(mutex_);
            if (!receiver_alive_) return Offer::Gone;
            // A full queue refuses the job at once, so a sender never blocks until there is room.
            if (jobs_.size() >= kQueueCapacity) return Offer::Full;
            jobs_.push_back(std::move(job));
        }
        // Notified after the mutex is released, so the woken worker doesn't have to wait for it.
        ready_.notify_one();
        return Offer::Queued;
    }

    // The next job; blocks until there is one.
    Job receive() {
        std::unique_lock g(mutex_);
        // The condition covers spurious wakeups and jobs that were queued before the wait began.
        ready_.wait(g, [&] { return !jobs_.empty(); });
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

    void receiver_gone() {
        std::lock_guard g(mutex_);
        receiver_alive_ = false;
        // Destroying a queued Clear breaks its promise, which ends the wait of its sender early.
        jobs_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    bool receiver_alive_ = true;
};

void run_worker(std::shared_ptr<Channel> channel);

std::once_flag jobs_once;
// The worker holds its own reference, so the channel outlives this pointer when globals are
// destroyed at exit.
std::shared_ptr<Channel> JOBS;
// Lets `jobs_created` answer without calling `jobs`, which would start the worker.
std::atomic<bool> created{false};

Channel& jobs() {
    std::call_once(jobs_once, [] {
        auto channel = std::make_shared<Channel>();
        try {
            std::thread(run_worker, channel).detach();
        } catch (const std::exception& e) {
            logger()->warn("discord: failed to start the IPC worker: {}", e.what());
            // The channel is published even so: later offers get Gone, and the thread is not tried
            // again in this process.
            channel->receiver_gone();
        }
        JOBS = std::move(channel);
        created = true;
    });
    return *JOBS;
}

}  // namespace

// Worker-internal: one connection attempt.
std::optional<Client> try_connect() {
    const auto s = settings();
    std::optional<Client> client;
    try {
        // Caught just below, so a missing id is logged and reported like a client that could not
        // be created.
        if (!s.application_id) throw IpcError("no Discord application id in this build", ErrorKind::NotConfigured);
        client.emplace(Client::create(*s.application_id, s.timings.io_timeout));
    } catch (const std::exception& e) {
        logger()->warn("discord: failed to create IPC client: {}", e.what());
        return std::nullopt;
    }
    try {
        client->connect();
    } catch (const std::exception& e) {
        logger()->warn("discord: failed to connect: {}", e.what());
        return std::nullopt;
    }
    logger()->info("discord: connected to IPC");
    return client;
}

Activity build_activity(std::string text, std::string label) {
    Activity a;
    a.details = std::move(text);
    // Whole seconds since the epoch, taken at this call, so the elapsed time restarts with each
    // new status.
    a.timestamps.start = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    a.assets = {"icon", "Wrenfold"};
    // Without a site address the activity has no button and the label goes unused.
    if (auto site = settings().site_url) a.buttons.push_back({std::move(label), std::move(*site)});
    return a;
}

// Worker-internal: shows `text`, making at most one connection attempt.
void apply_activity(std::optional<Client>& slot, const std::string& text) {
    const auto label = translated("discord.button.download");
    if (slot) {
        try {
            slot->set_activity(json::to_text(build_activity(text, label)));
            // The reply has its own handler because the activity was already sent: a failed read
            // is logged and does not cause a reconnect.
            try {
                slot->recv();
            } catch (const std::exception& e) {
                logger()->warn("discord: failed to read set_activity response: {}", e.what());
            }
            return;
        } catch (const std::exception& e) {
            logger()->warn("discord: failed to set activity, attempting reconnect: {}", e.what());
            // Drops the broken client and goes on to the single reconnect below.
            slot.reset();
        }
    }
    slot = try_connect();
    if (!slot) return;
    try {
        slot->set_activity(json::to_text(build_activity(text, label)));
    } catch (const std::exception& e) {
        // The client stays in the slot; the next request tries it and reconnects if that fails.
        logger()->warn("discord: failed to set activity after reconnect: {}", e.what());
    }
}

namespace {

void connect_job(std::optional<Client>& client) {
    if (!client) {
        const auto pause = settings().timings.retry_pause;
        for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
            client = try_connect();
            if (client) break;
            // Pauses only between attempts: 3 attempts, for example, would have 2 pauses. The
            // sleep holds up the worker, and new jobs queue meanwhile.
            if (attempt < kConnectAttempts) {
                logger()->info("discord: retrying connection ({}/{})", attempt, kConnectAttempts);
                std::this_thread::sleep_for(pause);
            }
        }
        if (!client) {
            logger()->warn("discord: failed to connect after {} attempts", kConnectAttempts);
            return;
        }
    }
    // Also reached when a client already existed, so a repeated Connect puts the home status back.
    apply_activity(client, translated("discord.status.home"));
}

// Each step has its own handler, so that a failed clear or read still leads to the close. The
// acknowledgement is given without a client too, so the sender doesn't wait for nothing.
void clear_job(std::optional<Client>& client, std::promise<void>& ack) {
    if (client) {
        try {
            client->clear_activity();
        } catch (const std::exception& e) {
            logger()->warn("discord: failed to clear activity: {}", e.what());
        }
        try {
            client->recv();
        } catch (const std::exception& e) {
            logger()->warn("discord: failed to read clear_activity response: {}", e.what());
        }
        try {
            client->close();
        } catch (const std::exception& e) {
            logger()->warn("discord: failed to close IPC: {}", e.what());
        }
        client.reset();
    }
    // The waiting side may have given up already; then nobody reads this.
    ack.set_value();
}

// Visits the job variant; a new kind of job without an overload here fails to compile.
struct JobRunner {
    std::optional<Client>& client;
    void operator()(Job::Connect&) const { connect_job(client); }
    void operator()(Job::SetActivity& job) const { apply_activity(client, job.text); }
    void operator()(Job::Clear& job) const { clear_job(client, job.ack); }
};

void run_worker(std::shared_ptr<Channel> channel) {
    std::optional<Client> client;
    for (;;) {
        // Lives for one pass: if a Clear fails before its acknowledgement, the promise breaks here
        // and the waiting side is told.
        Job job = channel->receive();
        try {
            std::visit(JobRunner{client}, job.kind);
        } catch (...) {
            // An exception that left the thread function would terminate the process, so it is
            // logged and the next job is taken.
            logger()->warn("discord: {}", error_text(std::current_exception()));
        }
    }
}

}  // namespace

void replace_timings(Timings timings) {
    settings_slot().lock()->timings = timings;
}

// A client that exists keeps its old id; the new one counts from the next `try_connect`.
void replace_application_id(std::optional<std::string> id) {
    settings_slot().lock()->application_id = std::move(id);
}

void replace_site_url(std::optional<std::string> url) {
    settings_slot().lock()->site_url = std::move(url);
}

bool jobs_created() {
    return created.load();
}

// False means the job was discarded and will not run.
bool offer(Job job) {
    switch (jobs().try_send(std::move(job))) {
        case Channel::Offer::Queued: return true;
        case Channel::Offer::Full:
            logger()->warn("discord: IPC worker is busy, dropping the request");
            return false;
        case Channel::Offer::Gone: break;
    }
    logger()->warn("discord: IPC worker is gone, dropping the request");
    return false;
}

void discord_ipc_set_activity(std::string text) {
    // With the setting off nothing is queued, so this call doesn't start the worker either.
    if (!show_discord()) return;
    offer(Job{Job::SetActivity{std::move(text)}});
}

// Doesn't look at the show setting, so a presence shown earlier can be cleared after the setting
// was turned off.
void discord_ipc_disconnect() {
    std::promise<void> ack;
    // The future must be taken before the promise moves into the job.
    auto acknowledged = ack.get_future();
    if (!offer(Job{Job::Clear{std::move(ack)}})) return;
    // The wait is limited because the worker may still be busy with earlier jobs, such as
    // connection attempts.
    bool cleared = acknowledged.wait_for(kClearBudget) == std::future_status::ready;
    if (cleared) {
        try {
            // A broken promise makes the future ready as well; `get` tells the two apart by
            // throwing.
            acknowledged.get();
        } catch (const std::future_error&) {
            cleared = false;  // the worker dropped the acknowledgement unsent
        }
    }
    if (!cleared) logger()->warn("discord: presence was not cleared within the shutdown budget");
}

boost::asio::awaitable<void> discord_set_activity(std::string key) {
    if (show_discord()) discord_ipc_set_activity(translated(key));
    co_return;
}

std::string get_locale() {
    std::string language = config::common_config::COMMON_CONFIG->lock()->language;
    // Keeps the part before the first dash: "en-US" becomes "en", and "en" stays as it is.
    if (const auto dash = language.find('-'); dash != std::string::npos) language.resize(dash);
    return language;
}

void register_commands(ipc::CommandTable& t) {
    t.task("discord_set_activity", &discord_set_activity, ipc::Arg<std::string>{"key"});
}

}  // namespace wrenfold::discord
