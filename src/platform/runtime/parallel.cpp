#include "platform/runtime/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "platform/runtime/runtime.hpp"

namespace wrenfold::runtime::detail {

namespace {

// One call's items. Pool threads and the caller claim indices from it until
// none are left; helpers that arrive after that find nothing to do, which is
// why the batch is shared and the job is never touched past `count`.
class Batch {
  public:
    Batch(std::size_t count, IndexJob job) : count_(count), job_(job) {}

    void help() {
        for (;;) {
            const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= count_) return;
            // After a failure the remaining items are only counted off.
            if (!failed_.load(std::memory_order_acquire)) {
                try {
                    job_(i);
                } catch (...) {
                    record(std::current_exception());
                }
            }
            if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
                std::lock_guard lock(mutex_);
                done_ = true;
                done_cv_.notify_all();
            }
        }
    }

    // Waits for the items other threads still run, then rethrows the first failure.
    void wait() {
        std::unique_lock lock(mutex_);
        done_cv_.wait(lock, [this] { return done_; });
        if (error_) std::rethrow_exception(error_);
    }

  private:
    void record(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::move(error);
        failed_.store(true, std::memory_order_release);
    }

    const std::size_t count_;
    const IndexJob job_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> finished_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::exception_ptr error_;
};

}  // namespace

void parallel_for(std::size_t count, IndexJob job) {
    if (on_runtime_thread()) throw std::logic_error("parallel work would block a runtime thread");
    if (count == 0) return;
    auto batch = std::make_shared<Batch>(count, job);
    if (count > 1) {
        const auto executor = parallel_executor();
        const std::size_t helpers = std::min<std::size_t>(count - 1, std::max(1u, parallel_worker_count()));
        for (std::size_t h = 0; h < helpers; ++h) boost::asio::post(executor, [batch] { batch->help(); });
    }
    batch->help();
    batch->wait();
}

}  // namespace wrenfold::runtime::detail
