#pragma once

// Spawned tasks and their handles: a task that nobody keeps or detaches is
// aborted, so that no background work outlives what started it by accident.

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait_queue.hpp"

namespace wrenfold::runtime {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// True when `error` is the operation_aborted that cancellation raises.
bool is_cancellation(const std::exception_ptr& error);

namespace detail {

class TaskGroup;

// The part of a task's state that does not depend on its result type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
  public:
    TaskCore();
    TaskCore(const TaskCore&) = delete;
    TaskCore& operator=(const TaskCore&) = delete;
    virtual ~TaskCore() = default;

    // Thread-safe: asks the task to stop by emitting terminal cancellation on its strand.
    void abort();
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // A failure is then logged under `area` with `message` (a format whose "{}"
    // takes the failure's text), or under the runtime's own area when empty.
    void detach(std::string area = {}, std::string message = {});

    // Waits for the end of the task. Cancelling the waiter stops the wait, not the task.
    awaitable<void> until_finished();
    // Waits for the end of the task; cancelling the waiter runs `on_cancel` and keeps waiting.
    awaitable<void> until_finished_passing_cancellation(std::function<void()> on_cancel);
    // Blocks the calling thread; refuses to on a runtime thread, where it could deadlock.
    void block_until_finished();

    // The task's failure, if any; after the first call it reports that the result was taken.
    std::exception_ptr take_error();

    static void launch(std::shared_ptr<TaskCore> core, awaitable<void> body);

    // The first step of the body, on the task's strand: from here on an abort
    // is delivered as cancellation. Throws operation_aborted for an abort that
    // came before it.
    void start();

  private:
    struct Completion;
    struct Finisher;

    void finish(std::exception_ptr error);

    std::weak_ptr<void> runtime_alive_;
    boost::asio::cancellation_signal signal_;
    // On the strand only. Until the body has started, an abort is held back:
    // Asio's spawning code awaits under the task's own cancellation, and
    // cancelled there it throws, out of spawn() itself or past the
    // completion that would report the task's end.
    bool started_ = false;
    bool abort_held_ = false;
    bool completed_ = false;  // the body has returned, emitting is pointless

    WaitQueue waiters_;  // its mutex guards the fields below
    // Released when the task ends: a strand must not outlive its io_context,
    // and a finished task's handle may.
    boost::asio::any_io_executor strand_;
    std::condition_variable finished_cv_;
    std::exception_ptr error_;
    bool done_ = false;
    bool detached_ = false;
    std::string failure_area_;     // set with detached_
    std::string failure_message_;  // set with detached_
    bool taken_ = false;
    std::atomic<bool> finished_{false};
};

template <class T>
class TaskState final : public TaskCore {
  public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    // Produces the task's outcome, once: its value, or its exception rethrown.
    T take() {
        if (auto error = take_error()) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) return std::move(*value);
    }

    std::optional<Stored> value;
};

template <class T>
awaitable<void> run_task(TaskState<T>* state, awaitable<T> body) {
    state->start();
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
    } else {
        state->value.emplace(co_await std::move(body));
    }
}

template <class T>
awaitable<T> join_task(std::shared_ptr<TaskState<T>> state) {
    if (!state->finished()) co_await state->until_finished();
    co_return state->take();
}

// Keeps `f`, and so a lambda's captures, alive in this frame for as long as the
// coroutine it returns runs.
template <class F>
auto call_and_await(F f) -> std::invoke_result_t<F&> {
    co_return co_await std::invoke(f);
}

// Aborts every unfinished spawned task; used by stop().
void abort_all_tasks();
// Waits until no spawned task is running, or until `deadline`; false on timeout.
bool wait_for_no_tasks(std::chrono::steady_clock::time_point deadline);

template <class A>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};

}  // namespace detail

// A type-erased, copyable handle that can stop a task and ask whether it has
// ended. It does not keep the task or its result alive; registries of running
// work hold these.
class AbortHandle {
  public:
    AbortHandle() = default;
    explicit AbortHandle(std::weak_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

    void abort() const {
        if (auto core = core_.lock()) core->abort();
    }
    // Also true for an empty handle and for a task whose state is gone.
    bool is_finished() const {
        auto core = core_.lock();
        return !core || core->finished();
    }

  private:
    std::weak_ptr<detail::TaskCore> core_;
};

// The handle of a spawned task. Dropping an unfinished, undetached task aborts
// it, so a task never outlives the scope that owns its handle by accident;
// detach() lets it run on by itself (its failure, other than cancellation, is
// then logged: by detach(area, message) as the work's own warning, by
// detach() as a runtime error).
template <class T>
class [[nodiscard]] Task {
  public:
    using value_type = T;

    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Task() { release(); }

    bool valid() const { return state_ != nullptr; }
    bool is_finished() const { return !state_ || state_->finished(); }

    // A request: the task sees operation_aborted at its next suspension and
    // unwinds; join() then rethrows what it ended with.
    void abort() const {
        if (state_) state_->abort();
    }

    AbortHandle abort_handle() const { return AbortHandle(state_); }

    void detach() {
        if (state_) state_->detach();
        state_.reset();
    }

    // Detaches a task whose failure is expected now and then (network, files):
    // it is logged at warning level by the logger `area` as `message`, whose
    // "{}" takes the failure's text. Cancellation is not logged.
    //   spawn(refresh()).detach("api::version_list_repository", "Background version refresh failed: {}");
    void detach(std::string area, std::string message) {
        if (state_) state_->detach(std::move(area), std::move(message));
        state_.reset();
    }

    // Waits for the task and produces its result or rethrows its exception; the
    // result can be taken once. Cancelling the awaiting coroutine stops the
    // wait only (dropping the handle afterwards aborts the task).
    awaitable<T> join() { return detail::join_task(checked()); }

    // The same for a thread that is not a runtime thread (main, tests, blocking work).
    T wait() {
        checked()->block_until_finished();
        return state_->take();
    }

  private:
    friend class detail::TaskGroup;

    void release() {
        if (state_ && !state_->finished()) state_->abort();
        state_.reset();
    }

    const std::shared_ptr<detail::TaskState<T>>& checked() const {
        if (!state_) throw std::logic_error("the task handle is empty");
        return state_;
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs `body` on a strand of its own on the runtime.
template <class T>
Task<T> spawn(awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::TaskCore::launch(state, detail::run_task(state.get(), std::move(body)));
    return Task<T>(std::move(state));
}

// A callable that returns the coroutine to run.
template <class F>
concept AwaitableFactory = std::invocable<F&> && detail::is_awaitable<std::invoke_result_t<F&>>::value;

// Runs the coroutine that `f` returns, keeping `f` itself alive until it ends;
// the safe way to spawn a capturing lambda.
template <AwaitableFactory F>
auto spawn(F f) {
    return spawn(detail::call_and_await(std::move(f)));
}

}  // namespace wrenfold::runtime
