#include "api/version_list_repository/startup.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>

#include "api/version_list_repository/version_list_repository.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/json/writer.hpp"
#include "platform/log.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/runtime/wait_queue.hpp"
#include "platform/text.hpp"
#include "util/window/window.hpp"

namespace wrenfold::api::version_list_repository {

namespace {

const auto& logger() {
    static const auto log = log::get("api::version_list_repository");
    return log;
}

std::atomic<bool> refresh_due{false};

// The first fetch of a start without a cache, tried again until a catalogue
// is published. Its fields are guarded by the queue's mutex.
struct FirstFetch {
    runtime::detail::WaitQueue queue;
    bool running = false;        // a start fetches; none in a process that never started
    bool asked = false;          // a command wants an attempt now
    bool in_flight = false;      // an attempt is under way
    std::uint64_t attempts = 0;  // attempts ended
    std::exception_ptr last_failure;
};

FirstFetch& first_fetch() {
    static auto* f = new FirstFetch;
    return *f;
}

constexpr std::chrono::milliseconds kLongestRetry{300'000};
std::atomic<std::chrono::milliseconds::rep> first_retry_ms{2000};

// The game versions as soon as Mojang's list is read, so that the page lists
// them while slower loader hosts are still answering.
void publish_game_versions(const MinecraftVersionList& list) {
    VersionsRepository early;
    early.minecraft_versions = list;
    early.loaders_pending = true;
    set_version_repository(std::move(early));
    {
        FirstFetch& f = first_fetch();
        std::lock_guard g(f.queue.mutex());
        f.queue.notify_all();
    }
    logger()->info("Game versions published; the loader lists follow");
    VersionsRepository::announce_refresh();
}

// What a command answers while the last attempt failed: a translation key
// of the page (the list is still loading, the launcher keeps trying) with
// the failure as its cause, whose kind it keeps.
Error loading_failed(const std::exception_ptr& failure) {
    return Error("versions.loadingFailed|" + error_text(failure), failure);
}

// Tells the page that an attempt failed, in the words of that answer, so
// that it can say so without asking: a question would start the next
// attempt at once.
void announce_failure(const std::exception_ptr& failure) {
    const auto answer = std::make_exception_ptr(loading_failed(failure));
    util::window::emit_json("versions:failed", "{\"message\":" + json::Writer::quote(error_text(answer)) +
                                                   kind_fields_json(classify(answer)) +
                                                   subject_fields_json(subject_of(answer)) + "}");
}

awaitable<void> fetch_until_published() {
    FirstFetch& f = first_fetch();
    std::chrono::milliseconds wait{first_retry_ms.load()};
    for (;;) {
        std::exception_ptr failure;
        try {
            set_version_repository(co_await VersionsRepository::fetch_and_persist(publish_game_versions));
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard g(f.queue.mutex());
            f.in_flight = false;
            ++f.attempts;
            f.last_failure = failure;
            if (!failure) f.running = false;
            f.asked = false;
            f.queue.notify_all();
        }
        if (!failure) {
            logger()->info("Version lists published");
            VersionsRepository::announce_refresh();
            co_return;
        }
        logger()->warn("Version lists are not loaded yet, trying again within {}: {}",
                       text::duration_text(wait), error_text(failure));
        announce_failure(failure);
        try {
            auto asked = f.queue.wait([&f] { return f.asked; });
            co_await runtime::with_timeout(std::move(asked), wait);
        } catch (const runtime::TimeoutError&) {
        }
        wait = std::min(wait * 2, kLongestRetry);
        std::lock_guard g(f.queue.mutex());
        f.in_flight = true;
    }
}

// Asks for an attempt now; the attempt that will end next, or none when no
// start fetches. Under the queue's mutex.
std::optional<std::uint64_t> ask_locked(FirstFetch& f) {
    if (!f.running) return std::nullopt;
    f.asked = true;
    f.queue.notify_all();
    return f.attempts + 1;
}

bool serves(const std::shared_ptr<const VersionsRepository>& repo, Lists need) {
    return repo && (need == Lists::Game || !repo->loaders_pending);
}

// Until the attempt numbered `target` has ended or the lists `need` names
// are published.
awaitable<void> settled(FirstFetch& f, std::uint64_t target, Lists need) {
    while (true) {
        auto ended = f.queue.wait([&f, target, need] { return f.attempts >= target || serves(current_repository(), need); });
        co_await std::move(ended);
        std::lock_guard g(f.queue.mutex());
        if (f.attempts >= target || serves(current_repository(), need)) co_return;
    }
}

[[noreturn]] void still_loading(const std::exception_ptr& last_failure) {
    // A translation key of the page: the sentence says that the launcher keeps trying.
    if (!last_failure) throw Error("versions.loading");
    throw loading_failed(last_failure);
}

}  // namespace

boost::asio::awaitable<void> initialize() {
    if (auto cached = co_await VersionsRepository::load_from_cache()) {
        logger()->info("Serving cached version lists; refreshing in background");
        set_version_repository(std::move(*cached));
        refresh_due = true;
        co_return;
    }
    // Without a cache the start does not wait for the network: the lists are
    // fetched beside it, and commands that need them ask for them.
    FirstFetch& f = first_fetch();
    {
        std::lock_guard g(f.queue.mutex());
        if (f.running) co_return;
        f.running = true;
        f.in_flight = true;
    }
    runtime::spawn(fetch_until_published())
        .detach("api::version_list_repository", "Fetching the version lists failed: {}");
}

void start_refresh() {
    if (refresh_due.exchange(false)) VersionsRepository::start_refresh();
}

void catalogue_missing() {
    FirstFetch& f = first_fetch();
    std::exception_ptr last;
    {
        std::lock_guard g(f.queue.mutex());
        if (!ask_locked(f)) throw Error(std::string(kNotInitialized));
        last = f.last_failure;
    }
    still_loading(last);
}

boost::asio::awaitable<std::shared_ptr<const VersionsRepository>> await_repository(Lists need) {
    if (auto repo = current_repository(); serves(repo, need)) co_return repo;
    FirstFetch& f = first_fetch();
    std::uint64_t target = 0;
    {
        std::lock_guard g(f.queue.mutex());
        const auto next = ask_locked(f);
        if (!next) {
            // No start fetches: what is published is all there will be.
            if (auto repo = current_repository()) co_return repo;
            throw Error(std::string(kNotInitialized));
        }
        target = *next;
    }
    try {
        co_await runtime::with_timeout(settled(f, target, need), kCatalogueWait);
    } catch (const runtime::TimeoutError&) {
    }
    if (auto repo = current_repository(); serves(repo, need)) co_return repo;
    std::exception_ptr last;
    {
        std::lock_guard g(f.queue.mutex());
        last = f.last_failure;
    }
    still_loading(last);
}

void set_first_retry_pause(std::chrono::milliseconds pause) {
    first_retry_ms = pause.count();
}

}  // namespace wrenfold::api::version_list_repository
