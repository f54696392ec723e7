#include "platform/runtime/task.hpp"

#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace wrenfold::runtime {

namespace asio = boost::asio;

bool is_cancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

namespace detail {

namespace {

// Every running spawned task, so that stop() can abort them before it ends the runtime.
std::mutex g_tasks_mutex;
std::condition_variable g_tasks_idle;
std::unordered_set<TaskCore*> g_tasks;

void register_task(TaskCore* core) {
    std::lock_guard lock(g_tasks_mutex);
    g_tasks.insert(core);
}

void unregister_task(TaskCore* core) {
    std::lock_guard lock(g_tasks_mutex);
    g_tasks.erase(core);
    if (g_tasks.empty()) g_tasks_idle.notify_all();
}

std::exception_ptr runtime_gone() {
    return std::make_exception_ptr(boost::system::system_error(
        asio::error::operation_aborted, "the runtime stopped before the task finished"));
}

std::string failure_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void log_detached_failure(const std::exception_ptr& error, const std::string& area, const std::string& message) {
    const std::string what = failure_text(error);
    if (area.empty()) {
        log::get("platform::runtime")->error("A detached task failed: {}", what);
        return;
    }
    std::string line;
    try {
        line = fmt::format(fmt::runtime(message), what);
    } catch (const fmt::format_error&) {
        line = fmt::format("{}: {}", message, what);
    }
    log::get(area)->warn("{}", line);
}

}  // namespace

// The co_spawn completion handler. Destroyed uninvoked means the coroutine was
// destroyed with the io_context; the task then ends as cancelled.
// Runs finish() when called, or when destroyed unrun because the runtime shut down.
struct TaskCore::Finisher {
    std::shared_ptr<TaskCore> core;
    std::exception_ptr error;

    Finisher(std::shared_ptr<TaskCore> c, std::exception_ptr e) : core(std::move(c)), error(std::move(e)) {}
    Finisher(Finisher&&) noexcept = default;
    ~Finisher() {
        if (core) core->finish(error);
    }
    void operator()() { std::exchange(core, nullptr)->finish(error); }
};

struct TaskCore::Completion {
    std::shared_ptr<TaskCore> core;

    explicit Completion(std::shared_ptr<TaskCore> c) : core(std::move(c)) {}
    Completion(Completion&&) noexcept = default;
    ~Completion() {
        if (core) core->finish(runtime_gone());
    }

    void operator()(std::exception_ptr error) {
        auto c = std::move(core);
        c->completed_ = true;
        // co_spawn calls this while the coroutine's frame, which refers to our
        // cancellation signal, is still being torn down; finish once it is gone.
        auto strand = c->strand_;
        asio::post(strand, Finisher(std::move(c), std::move(error)));
    }
};

TaskCore::TaskCore() : runtime_alive_(runtime_token()), strand_(new_strand()) {}

void TaskCore::launch(std::shared_ptr<TaskCore> core, awaitable<void> body) {
    register_task(core.get());
    auto strand = core->strand_;
    auto slot = core->signal_.slot();
    asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(slot, Completion(std::move(core))));
}

void TaskCore::abort() {
    if (finished()) return;
    // A handle kept past the end of its runtime must not post into a destroyed io_context.
    auto alive = runtime_alive_.lock();
    if (!alive) return;
    asio::any_io_executor strand;
    {
        std::lock_guard lock(waiters_.mutex());
        if (done_) return;
        strand = strand_;
    }
    // Cancellation signals are not thread-safe; emit on the task's own strand.
    asio::post(strand, [self = shared_from_this()] {
        if (self->completed_) return;
        if (!self->started_) {
            self->abort_held_ = true;
            return;
        }
        self->signal_.emit(asio::cancellation_type::terminal);
    });
}

void TaskCore::start() {
    started_ = true;
    if (abort_held_) throw boost::system::system_error(asio::error::operation_aborted);
}

void TaskCore::detach(std::string area, std::string message) {
    bool log_now = false;
    {
        std::lock_guard lock(waiters_.mutex());
        failure_area_ = std::move(area);
        failure_message_ = std::move(message);
        detached_ = true;
        log_now = done_ && !taken_ && error_ && !is_cancellation(error_);
    }
    if (log_now) log_detached_failure(error_, failure_area_, failure_message_);
}

awaitable<void> TaskCore::until_finished() {
    co_await waiters_.wait([this] { return done_; });
}

awaitable<void> TaskCore::until_finished_passing_cancellation(std::function<void()> on_cancel) {
    co_await waiters_.wait_passing_cancellation([this] { return done_; }, std::move(on_cancel));
}

void TaskCore::block_until_finished() {
    if (on_runtime_thread()) throw std::logic_error("waiting for a task would block a runtime thread");
    std::unique_lock lock(waiters_.mutex());
    finished_cv_.wait(lock, [this] { return done_; });
}

std::exception_ptr TaskCore::take_error() {
    std::lock_guard lock(waiters_.mutex());
    if (taken_) throw std::logic_error("the task's result was already taken");
    taken_ = true;
    return error_;
}

void TaskCore::finish(std::exception_ptr error) {
    // The coroutine frame is gone by now. Its cancellation handler keeps a copy of
    // the strand, which must not outlive the io_context while this state may.
    signal_.slot().clear();
    bool log_failure = false;
    asio::any_io_executor strand;
    {
        std::lock_guard lock(waiters_.mutex());
        strand = std::exchange(strand_, asio::any_io_executor());
        error_ = std::move(error);
        done_ = true;
        finished_.store(true, std::memory_order_release);
        log_failure = detached_ && error_ && !is_cancellation(error_);
        waiters_.notify_all();
    }
    finished_cv_.notify_all();
    if (log_failure) log_detached_failure(error_, failure_area_, failure_message_);
    unregister_task(this);
}

void abort_all_tasks() {
    std::vector<std::shared_ptr<TaskCore>> running;
    {
        std::lock_guard lock(g_tasks_mutex);
        for (TaskCore* core : g_tasks)
            if (auto owned = core->weak_from_this().lock()) running.push_back(std::move(owned));
    }
    for (auto& core : running) core->abort();
}

bool wait_for_no_tasks(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(g_tasks_mutex);
    return g_tasks_idle.wait_until(lock, deadline, [] { return g_tasks.empty(); });
}

}  // namespace detail

}  // namespace wrenfold::runtime
