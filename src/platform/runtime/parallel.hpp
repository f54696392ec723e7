#pragma once

// The parallel worker pool: one thread per processor for fan-out work that
// is bound by the processor or by file metadata (directory walks, archive
// entries, digest checks), apart from the blocking pool, so that a long walk
// does not take the threads that copies and downloads wait for.
//
// The calls below block their caller until every item has been done, so they
// belong in blocking work (spawn_blocking) or in an item of another parallel
// call; on a runtime thread they throw std::logic_error. Nesting is safe: a
// caller works through its own items while it waits, so a call never waits
// for a pool thread that is itself waiting.

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <ranges>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace wrenfold::runtime {

namespace detail {

// A non-owning reference to `void(std::size_t)`; the callable outlives the call.
class IndexJob {
  public:
    template <class F>
        requires(!std::same_as<std::remove_cv_t<F>, IndexJob>)
    explicit IndexJob(F& f)
        : context_(&f), call_([](void* c, std::size_t i) { (*static_cast<F*>(c))(i); }) {}
    void operator()(std::size_t i) const { call_(context_, i); }

  private:
    void* context_;
    void (*call_)(void*, std::size_t);
};

// Calls job(i) for every i below `count`, on the pool and the calling thread
// together. The first exception stops the items not yet started; it is
// rethrown once the started ones have ended.
void parallel_for(std::size_t count, IndexJob job);

}  // namespace detail

// Threads of the parallel pool (0 when the runtime is stopped).
unsigned parallel_worker_count();

// The number of threads the parallel pool gets from the next start of the
// runtime on (0: one per processor), for tests that depend on the pool size.
void set_parallel_worker_count(unsigned threads);

// fn(item) for each item of a random-access range, side by side on the
// parallel pool; the results come back in input order. The first failure is
// rethrown after the items already started have ended; no further item starts.
template <class Items, class Fn,
          class R = std::invoke_result_t<Fn&, std::ranges::range_reference_t<Items>>>
    requires std::ranges::random_access_range<Items> && std::ranges::sized_range<Items>
std::vector<R> parallel_map(Items&& items, Fn fn) {
    static_assert(!std::is_void_v<R> && !std::is_reference_v<R>, "parallel_map produces values");
    const auto count = static_cast<std::size_t>(std::ranges::size(items));
    std::vector<std::optional<R>> slots(count);
    auto first = std::ranges::begin(items);
    auto job = [&](std::size_t i) { slots[i].emplace(std::invoke(fn, first[i])); };
    detail::parallel_for(count, detail::IndexJob(job));
    std::vector<R> out;
    out.reserve(count);
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
}

// fn(i) for every i below `count`, side by side on the parallel pool, with
// the failure rule of parallel_map; for work that keeps its own results.
template <class Fn>
    requires std::invocable<Fn&, std::size_t>
void parallel_for(std::size_t count, Fn fn) {
    detail::parallel_for(count, detail::IndexJob(fn));
}

// Calls every function side by side on the parallel pool and produces their
// results in argument order, with the failure rule of parallel_map.
template <class... F>
    requires(std::invocable<F&> && ...)
std::tuple<std::invoke_result_t<F&>...> parallel_invoke(F... fns) {
    static_assert(((!std::is_void_v<std::invoke_result_t<F&>>) && ...), "parallel_invoke produces values");
    std::tuple<std::optional<std::invoke_result_t<F&>>...> slots;
    std::tuple<F&...> calls(fns...);
    auto job = [&](std::size_t i) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((i == I ? (void)std::get<I>(slots).emplace(std::invoke(std::get<I>(calls))) : void()), ...);
        }(std::index_sequence_for<F...>{});
    };
    detail::parallel_for(sizeof...(F), detail::IndexJob(job));
    return std::apply([](auto&... slot) { return std::tuple<std::invoke_result_t<F&>...>(std::move(*slot)...); },
                      slots);
}

}  // namespace wrenfold::runtime
