#include "platform/runtime/runtime.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/runtime/token.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/log.hpp"
#include "platform/runtime/task.hpp"
#include "platform/sysinfo/processors.hpp"

namespace wrenfold::runtime {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Instance : std::enable_shared_from_this<Instance> {
    Instance(unsigned workers, unsigned blocking, unsigned parallel_count)
        : workers(workers),
          io(static_cast<int>(workers)),
          guard(io.get_executor()),
          pool(0),
          blocking_max(blocking),
          parallel_threads(parallel_count) {}

    // Normally stop() has joined everything; this covers a process that never called it.
    ~Instance() {
        guard.reset();
        io.stop();
        pool.stop();
        const auto join = [](std::thread& thread) {
            if (!thread.joinable()) return;
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        };
        join(starter);
        for (auto& thread : threads) join(thread);
        for (auto& thread : late_threads) join(thread);
        for (auto& thread : take_blocking_threads()) join(thread);
    }

    // One more blocking thread for a job about to be posted, until the pool
    // has its size: making a thread costs most of a millisecond on a virtual
    // machine, and a start that posts a few jobs needs only a few. There are
    // never fewer threads than jobs posted so far (up to the size), so no job
    // waits for one that a whole pool would have had.
    void grow_blocking() {
        if (blocking_started.load(std::memory_order_relaxed) >= blocking_max) return;
        std::lock_guard lock(blocking_mutex);
        if (blocking_closed || blocking_started.load(std::memory_order_relaxed) >= blocking_max) return;
        blocking_threads.emplace_back([this] { pool.attach(); });
        blocking_started.fetch_add(1, std::memory_order_relaxed);
    }

    std::vector<std::thread> take_blocking_threads() {
        std::lock_guard lock(blocking_mutex);
        blocking_closed = true;
        return std::move(blocking_threads);
    }

    // Made on first use: most runs never fan work out.
    asio::thread_pool& parallel() {
        std::lock_guard lock(parallel_mutex);
        if (!parallel_pool) parallel_pool.emplace(parallel_threads);
        return *parallel_pool;
    }

    asio::thread_pool* parallel_if_made() {
        std::lock_guard lock(parallel_mutex);
        return parallel_pool ? &*parallel_pool : nullptr;
    }

    const unsigned workers;  // runtime threads, made or about to be
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    // Blocking work lives beside the io_context so that a runtime thread is never held up by it.
    // Its threads join it as jobs come (grow_blocking). (A pool made with one
    // thread would keep work posted from its thread to that thread.)
    asio::thread_pool pool;
    const unsigned blocking_max;
    std::atomic<unsigned> blocking_started{0};
    std::mutex blocking_mutex;
    std::vector<std::thread> blocking_threads;  // under blocking_mutex
    bool blocking_closed = false;               // under blocking_mutex
    // Fan-out work of blocking jobs; stopped after the pool whose jobs wait on it.
    std::mutex parallel_mutex;
    std::optional<asio::thread_pool> parallel_pool;  // under parallel_mutex
    unsigned parallel_threads = 0;
    std::vector<std::thread> threads;
    // The workers past the first two, made by `starter` while the first ones
    // already run: making a thread costs most of a millisecond on a virtual
    // machine, and the start of the launcher should not wait for eight.
    std::thread starter;
    std::vector<std::thread> late_threads;  // the starter's until it is joined
    bool stopping = false;
};

// The instance a runtime thread belongs to. Code on a runtime thread keeps using
// its own instance even while stop() runs, so it never starts a second one.
thread_local Instance* this_thread_instance = nullptr;

std::mutex g_mutex;
std::shared_ptr<Instance> g_current;
unsigned g_parallel_threads = 0;  // 0: one per processor; under g_mutex

void run_worker(Instance* instance) {
    this_thread_instance = instance;
    for (;;) {
        try {
            instance->io.run();
            break;
        } catch (const std::exception& e) {
            // A handler that throws must not take the whole runtime down with it.
            log::get("platform::runtime")->error("A runtime handler failed: {}", e.what());
        } catch (...) {
            log::get("platform::runtime")->error("A runtime handler failed with an unknown exception");
        }
    }
    this_thread_instance = nullptr;
}

// glibc grows each thread's arena in small steps and hands freed tops straight back, so
// a blocking job that builds and drops a few megabytes of records (the catalogue, a
// listing) faults the same pages in again on every run. A padded top keeps a few
// megabytes per arena warm instead.
//
// Setting the pad also ends glibc's own raising of the size past which a
// block gets pages of its own (from 128 KiB up to 32 MiB as large blocks are
// freed), so every answer body of a few megabytes was mapped, faulted in,
// zeroed and unmapped again: a 4 MiB download held in memory ran at a third
// of its speed. The size is set to where glibc would have raised it.
//
// All threads share one arena. glibc gives each new thread an arena of its
// own, up to eight per processor, and each keeps the padded top and the
// freed blocks of the largest job its threads ran: the blocking pool's
// threads (two per processor) each came to hold a listing's working set, ten
// warm listings of 10,000 jars growing the process to 232 MiB where one arena
// holds 63 MiB. A smaller pool would only lower the multiple, and trimming
// after large answers would give up the warm tops. The jobs allocate in
// bursts between reading, parsing and hashing, and the per-thread cache
// serves small blocks without the arena's lock, so the shared arena measured
// as fast (bench/listing_memory_bench.cpp beside the speed benchmarks).
// Threads made before the runtime starts keep the arenas they already have.
void tune_allocator() {
    constexpr int top_pad = 8 << 20;
    constexpr int own_pages_from = 32 << 20;
    constexpr int arenas = 1;
    mallopt(M_ARENA_MAX, arenas);
    mallopt(M_TOP_PAD, top_pad);
    mallopt(M_MMAP_THRESHOLD, own_pages_from);
}

void stop_at_exit() {
    if (on_runtime_thread() || on_blocking_thread()) return;  // exit() from a task: leave it to ~Instance
    stop();
}

std::shared_ptr<Instance> start_locked() {
    if (g_current) return g_current;
    // Registered after this file's statics were built, so it runs before they are destroyed.
    static const bool stop_registered = (std::atexit(stop_at_exit), true);
    (void)stop_registered;
    static const bool tuned = (tune_allocator(), true);
    (void)tuned;
    // A process held to a few processors (taskset, a container's quota)
    // gains nothing from more runtime threads, only wake-ups.
    const unsigned cpus = sysinfo::usable_processors();
    const unsigned workers = std::max(2u, cpus);
    auto instance =
        std::make_shared<Instance>(workers, std::max(4u, 2 * cpus), g_parallel_threads ? g_parallel_threads : cpus);
    constexpr unsigned kFirstWorkers = 2;
    instance->threads.reserve(kFirstWorkers);
    for (unsigned i = 0; i < kFirstWorkers; ++i) instance->threads.emplace_back(run_worker, instance.get());
    if (workers > kFirstWorkers)
        instance->starter = std::thread([raw = instance.get(), rest = workers - kFirstWorkers] {
            raw->late_threads.reserve(rest);
            for (unsigned i = 0; i < rest; ++i) raw->late_threads.emplace_back(run_worker, raw);
        });
    g_current = instance;
    return instance;
}

std::shared_ptr<Instance> current() {
    if (this_thread_instance) return this_thread_instance->shared_from_this();
    std::lock_guard lock(g_mutex);
    return start_locked();
}

}  // namespace

void start() {
    std::lock_guard lock(g_mutex);
    start_locked();
}

void stop(std::chrono::milliseconds grace) {
    if (on_runtime_thread() || on_blocking_thread())
        throw std::logic_error("the runtime cannot be stopped from one of its own threads");
    std::shared_ptr<Instance> instance;
    {
        std::lock_guard lock(g_mutex);
        if (!g_current || g_current->stopping) return;
        instance = g_current;
        instance->stopping = true;
    }

    // Tasks first get the chance to unwind through their own cancellation paths.
    // Repeat the abort for tasks spawned meanwhile, by cleanup code for instance.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        detail::abort_all_tasks();
        if (detail::wait_for_no_tasks(std::min(deadline, std::chrono::steady_clock::now() + 20ms))) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            log::get("platform::runtime")->warn("Stopping the runtime with tasks that ignored cancellation");
            break;
        }
    }

    instance->guard.reset();
    instance->io.stop();
    if (instance->starter.joinable()) instance->starter.join();
    for (auto& thread : instance->threads) thread.join();
    for (auto& thread : instance->late_threads) thread.join();
    instance->pool.stop();
    instance->pool.join();
    for (auto& thread : instance->take_blocking_threads()) thread.join();
    if (auto* parallel = instance->parallel_if_made()) {
        parallel->stop();
        parallel->join();
    }

    {
        std::lock_guard lock(g_mutex);
        g_current.reset();
    }
    // Destroying the io_context destroys the coroutines that never finished; their
    // task handles then report that the runtime went away.
    instance.reset();
}

bool is_running() {
    std::lock_guard lock(g_mutex);
    return g_current && !g_current->stopping;
}

unsigned worker_count() {
    std::lock_guard lock(g_mutex);
    return g_current ? g_current->workers : 0;
}

asio::any_io_executor executor() {
    if (this_thread_instance) return this_thread_instance->io.get_executor();
    return current()->io.get_executor();
}

asio::any_io_executor blocking_executor() {
    const auto instance = current();
    instance->grow_blocking();
    return instance->pool.get_executor();
}

asio::any_io_executor parallel_executor() {
    return current()->parallel().get_executor();
}

unsigned parallel_worker_count() {
    std::lock_guard lock(g_mutex);
    return g_current ? g_current->parallel_threads : 0;
}

void set_parallel_worker_count(unsigned threads) {
    std::lock_guard lock(g_mutex);
    g_parallel_threads = threads;
}

bool on_runtime_thread() {
    return this_thread_instance != nullptr;
}

bool on_blocking_thread() {
    std::lock_guard lock(g_mutex);
    return g_current && g_current->pool.get_executor().running_in_this_thread();
}

namespace detail {

asio::any_io_executor new_strand() {
    if (this_thread_instance) return asio::make_strand(this_thread_instance->io.get_executor());
    return asio::make_strand(current()->io.get_executor());
}

std::weak_ptr<void> runtime_token() {
    return current();
}

std::weak_ptr<void> runtime_token_of(const asio::any_io_executor& executor) {
    std::shared_ptr<Instance> instance;
    if (this_thread_instance) {
        instance = this_thread_instance->shared_from_this();
    } else {
        std::lock_guard lock(g_mutex);
        instance = g_current;
    }
    if (!instance || !executor) return {};
    const asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (&context != &instance->io) return {};
    return instance;
}

RuntimePoster::RuntimePoster(const asio::any_io_executor& executor)
    : executor_(std::make_shared<const asio::any_io_executor>(executor)), runtime_(runtime_token_of(executor)),
      bound_(!runtime_.expired()) {}

bool RuntimePoster::post(std::function<void()> fn) const {
    // Held while posting, so that the io_context cannot go meanwhile.
    const auto alive = runtime_.lock();
    if (bound_ && !alive) return false;
    asio::post(*executor_, std::move(fn));
    return true;
}

}  // namespace detail

}  // namespace wrenfold::runtime
