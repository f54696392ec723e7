/*
 * Builds the start event from the machine's hardware, the IP lookup and the hardware id, and posts
 * it to the backend. send_hardware_info checks the setting, the backend host and the id key, then
 * hands over to send_start_event, which gathers the parts one after another and passes its file
 * and id work to spawn_blocking. Missing processors, IP info or id drop the event, while a failed
 * GPU detection only puts a placeholder in it. The system source sits in one guarded slot, and
 * each run works on its own copy.
 */
#include "analytics/analytics.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "analytics/gpu.hpp"
#include "analytics/hwid.hpp"
#include "analytics/log.hpp"
#include "analytics/launcher_start_event.hpp"
#include "analytics/os.hpp"
#include "analytics/system_source.hpp"
#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "host_info/version.hpp"
#include "platform/error.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/task.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/sysinfo/memory.hpp"
#include "platform/sysinfo/processors.hpp"
#include "startup_timing/startup_timing.hpp"
#include "util/http/api_error.hpp"
#include "util/http/api_request.hpp"
#include "util/ip_info/ip_info.hpp"

namespace wrenfold::analytics {

namespace {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// A function-local static is built on first use, so the slot is ready even for a caller that runs
// during static initialisation.
sync::Guarded<SystemSource>& source_slot() {
    static sync::Guarded<SystemSource> source;
    return source;
}

// Marks "hardware_info_sent" when the start event's work ends, on every path.
class MarkSent {
  public:
    MarkSent() = default;
    // Copying is deleted because a second object would set the milestone a second time.
    MarkSent(const MarkSent&) = delete;
    MarkSent& operator=(const MarkSent&) = delete;
    ~MarkSent() { startup_timing::mark(startup_timing::Milestone::HardwareInfoSent); }
};

// What one blocking pass over the machine's files gives.
struct Snapshot {
    std::vector<sysinfo::Processor> processors;
    std::uint64_t memory_bytes = 0;
    std::vector<sysinfo::Disk> disks;
    std::string os;
};

Snapshot take_snapshot(const SystemSource& source) {
    Snapshot s;
    s.processors = sysinfo::processors(source.root);
    // An empty processor list is the failure signal send_start_event checks, so the remaining
    // reads are skipped and their fields stay at zero or empty.
    if (s.processors.empty()) return s;
    s.memory_bytes = sysinfo::total_memory_bytes(source.root);
    s.disks = sysinfo::disks(source.root, source.space);
    s.os = os::describe();
    return s;
}

// The path is taken by value so that the coroutine frame owns it while suspended; it then moves
// into the job.
awaitable<gpu::Adapter> detect_adapter(std::filesystem::path root) {
    try {
        auto job = [root = std::move(root)] { return gpu::detect(root); };
        co_return co_await runtime::spawn_blocking(std::move(job));
    } catch (...) {
        // A failed detection is logged and falls through to the placeholder, so it doesn't cost
        // the whole event.
        logger()->warn("analytics: GPU detection task failed: {}", error_text(std::current_exception()));
    }
    co_return gpu::placeholder();
}

awaitable<void> send_start_event(std::string url) {
    const auto source = system_source();
    // The job holds its own copy of the source, since take_snapshot runs outside this coroutine.
    auto snapshot_job = [source] { return take_snapshot(source); };
    const Snapshot snapshot = co_await runtime::spawn_blocking(std::move(snapshot_job));
    if (snapshot.processors.empty()) {
        logger()->warn("analytics: no CPU info available, skipping hardware report");
        co_return;
    }
    const auto adapter = co_await detect_adapter(source.root);

    std::shared_ptr<const util::ip_info::IpInfo> ip;
    try {
        ip = co_await util::ip_info::ip_info();
    } catch (...) {
        // The lookup has logged why.
    }
    // A lookup that threw leaves the pointer null, so this one check covers both a failure and an
    // empty result.
    if (!ip) {
        logger()->warn("analytics: no IP info, skipping the start event");
        co_return;
    }

    const auto hardware =
        launcher_start_event::hardware_info(snapshot.processors, snapshot.memory_bytes, snapshot.disks, adapter);

    std::string id;
    try {
        auto hwid_job = [] { return hwid::build_hwid(); };
        id = co_await runtime::spawn_blocking(std::move(hwid_job));
    } catch (const hwid::HwidError& e) {
        // Only HwidError ends here; other exceptions travel up to the handler in
        // send_hardware_info.
        logger()->warn("analytics: {}", e.what());
        co_return;
    }

    AnalyticsEvent event;
    // The fields are filled by position, so this order must match the declaration of the event's
    // data.
    event.data = {std::string(host_info::kVersion), snapshot.os, std::move(id), ip->ip, hardware, ip->country,
                  std::string(update_channel())};
    util::http::ApiRequest request("POST", std::move(url));
    request.context = "analytics event";
    try {
        co_await std::move(request).json_body(event).ignore();
    } catch (const util::http::ApiError& e) {
        logger()->warn("analytics: failed to send event: {}", e.what());
    }
}

}  // namespace

SystemSource system_source() {
    return source_slot().copy();
}

void replace_system_source(SystemSource source) {
    source_slot().replace(std::move(source));
}

std::string_view update_channel() {
    using config::common_config::UpdateChannel;
    // The channel is copied out in this statement, so the comparison below needs no access to the
    // config. The returned views point at string literals and stay valid for good.
    const auto channel = config::common_config::COMMON_CONFIG->lock()->network_settings.update_channel;
    return channel == UpdateChannel::Beta ? "beta" : "stable";
}

bool AnalyticsManager::is_enabled() {
    return config::common_config::COMMON_CONFIG->lock()->enable_telemetry;
}

awaitable<void> AnalyticsManager::send_hardware_info() {
    // Declared before the try block so that it outlives the handlers: the milestone is set after
    // any warning is logged, and also when a cancellation is rethrown.
    const MarkSent mark;
    try {
        if (!is_enabled()) co_return;
        auto url = config::origins::join("backend", kEventPath);
        if (!url) {
            logger()->info("analytics: no backend host in this build, the start event is not sent");
            co_return;
        }
        // No event goes out without a hardware id, so without a key there
        // is nothing to scan or look up.
        if (!hwid::has_key()) {
            logger()->warn("analytics: {}", hwid::HwidError("no hardware-id key in this build").what());
            co_return;
        }
        co_await send_start_event(std::move(*url));
    } catch (...) {
        // Cancellation has to reach whoever cancelled the task; swallowing it here would look like
        // a normal finish. It is the one exception this handler lets out.
        if (runtime::is_cancellation(std::current_exception())) throw;
        logger()->warn("analytics: {}", error_text(std::current_exception()));
    }
}

}  // namespace wrenfold::analytics
