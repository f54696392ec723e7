/*
 * Tests the registry of cancellable operations, its watches and its subscriptions, first with
 * operations on real threads and then with plain registrations on the test thread. A registration
 * adds an operation under an id, a cancel sets the flag of the live ones under that id, and a
 * reset ends the registration, after which its watches keep their last value. Most tests build a
 * local Registry, so their counts start at zero. The commands test at the end uses the registry of
 * the process instead.
 */
#include "cancellation/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace wrenfold::cancellation {
namespace {

using namespace std::chrono_literals;

// A long operation on a thread of its own: it registers, then waits for its
// flag through a subscription (as async code would) and stops when it is set.
class Operation {
  public:
    // The registration is made on the caller's thread, so the operation counts as active once the
    // constructor returns, even if its thread has not run yet. The thread starts in the body, when
    // the other members are ready for it.
    Operation(Registry& registry, std::string id)
        : registration_(registry.register_operation(std::move(id))) {
        thread_ = std::thread([this] {
            {
                // An already cancelled watch runs this callback inside the constructor. The
                // callback takes mutex_, so the subscription has to be made before the lock below;
                // the other order would deadlock.
                CancelSubscription wake(registration_.watch(), [this] {
                    std::lock_guard g(mutex_);
                    woken_ = true;
                    cv_.notify_all();
                });
                std::unique_lock lock(mutex_);
                // Both flags are set under the mutex and tested here before sleeping, so a cancel
                // or finish that came earlier is not missed.
                cv_.wait(lock, [&] { return woken_ || finish_; });
                stopped_by_cancel_ = woken_ && registration_.is_cancelled();
            }
            // The block above has already released the lock and dropped the subscription. The
            // reset precedes set_value, so a test that has seen ended() return true also finds the
            // registry's count lowered.
            registration_.reset();  // the operation ends, whatever its outcome
            done_.set_value();
        });
    }
    // An operation that was never cancelled would wait without end, so finish has to come before
    // join. The join keeps the members alive until the thread has stopped using them.
    ~Operation() {
        finish();
        thread_.join();
    }
    void finish() {
        std::lock_guard g(mutex_);
        finish_ = true;
        cv_.notify_all();
    }
    // Waits for the operation's end (a generous bound, not a speed check).
    bool ended() { return done_future_.wait_for(20s) == std::future_status::ready; }
    // Reads without the mutex, so call it only after ended() has returned true: the value is
    // written before the promise is fulfilled.
    bool stopped_by_cancel() const { return stopped_by_cancel_; }
    // The operation's thread resets registration_ without a lock, so take a watch while the
    // operation is still waiting, or after ended() is true.
    CancelWatch watch() const { return registration_.watch(); }

  private:
    Registration registration_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool finish_ = false;
    bool stopped_by_cancel_ = false;
    std::promise<void> done_;
    // Must stay below done_: members are initialised in the order of their declaration, and this
    // one calls done_.get_future().
    std::future<void> done_future_ = done_.get_future();
    std::thread thread_;
};

TEST(CancellationRegistry, TwoOverlappingOperationsUnderOneIdCancelAndEndCorrectly) {
    Registry registry;
    auto first = std::make_unique<Operation>(registry, "modpack:install");
    auto second = std::make_unique<Operation>(registry, "modpack:install");
    // Taken while both operations are live, to show below what a watch answers after its operation
    // has ended.
    const auto first_watch = first->watch();
    const auto second_watch = second->watch();
    EXPECT_EQ(registry.active_count(), 2u);

    // The first ends on its own: the second stays registered and cancellable.
    first->finish();
    ASSERT_TRUE(first->ended());
    EXPECT_FALSE(first->stopped_by_cancel());
    EXPECT_EQ(registry.active_count(), 1u);
    EXPECT_TRUE(registry.any_active());

    // The result counts the flags this call set: one, as the first operation is already gone.
    EXPECT_EQ(registry.cancel("modpack:install"), 1u);
    ASSERT_TRUE(second->ended());
    EXPECT_TRUE(second->stopped_by_cancel());
    EXPECT_FALSE(registry.any_active());
    EXPECT_FALSE(first_watch.is_cancelled());  // it had ended before the cancel
    EXPECT_TRUE(second_watch.is_cancelled());  // and keeps answering true
}

TEST(CancellationRegistry, CancellingAnIdStopsEveryLiveOperationUnderIt) {
    Registry registry;
    Operation a(registry, "a"), b(registry, "a"), other(registry, "b");
    EXPECT_EQ(registry.cancel("a"), 2u);
    ASSERT_TRUE(a.ended());
    ASSERT_TRUE(b.ended());
    EXPECT_TRUE(a.stopped_by_cancel());
    EXPECT_TRUE(b.stopped_by_cancel());
    // `other` is still waiting under its own id; its destructor finishes it at the end of the
    // test.
    EXPECT_FALSE(other.watch().is_cancelled());
    EXPECT_EQ(registry.active_count(), 1u);
}

TEST(CancellationRegistry, UnknownIdsAndRepeatedCancelsChangeNothing) {
    Registry registry;
    EXPECT_FALSE(registry.any_active());
    auto reg = registry.register_operation("Download");
    EXPECT_EQ(registry.cancel("download"), 0u);  // ids compare byte for byte
    EXPECT_EQ(registry.cancel(""), 0u);
    EXPECT_FALSE(reg.is_cancelled());
    EXPECT_EQ(registry.cancel("Download"), 1u);
    EXPECT_EQ(registry.cancel("Download"), 0u);  // already set; stays set
    EXPECT_TRUE(reg.is_cancelled());
    reg.reset();
    EXPECT_FALSE(registry.any_active());
    // An ended registration still hands out a watch, and that watch keeps the value from before
    // the reset.
    EXPECT_TRUE(reg.watch().is_cancelled());
}

TEST(CancellationRegistry, AnEndedRegistrationCanNoLongerBeCancelled) {
    Registry registry;
    auto reg = registry.register_operation("x");
    const auto watch = reg.watch();
    EXPECT_TRUE(watch.can_be_cancelled());
    reg.reset();
    EXPECT_EQ(registry.cancel("x"), 0u);
    EXPECT_FALSE(watch.is_cancelled());
    // An ended watch and one that never had a registration both answer false, though only the
    // first has has_ended() true.
    EXPECT_FALSE(watch.can_be_cancelled());
    EXPECT_FALSE(CancelWatch().can_be_cancelled());
}

TEST(CancellationRegistry, MovingARegistrationKeepsExactlyOneOwner) {
    Registry registry;
    auto a = registry.register_operation("x");
    Registration moved = std::move(a);
    EXPECT_FALSE(a.active());  // NOLINT(bugprone-use-after-move): checking the moved-from state
    // Resetting the moved-from object must do nothing. If it still referred to the operation, the
    // count below would be 0.
    a.reset();
    EXPECT_EQ(registry.active_count(), 1u);

    Registration other = registry.register_operation("y");
    other = std::move(moved);  // ends "y", takes over "x"
    EXPECT_EQ(registry.active_count(), 1u);
    EXPECT_EQ(other.id(), "x");
    EXPECT_EQ(registry.cancel("y"), 0u);
    EXPECT_EQ(registry.cancel("x"), 1u);
    EXPECT_TRUE(other.is_cancelled());
}

TEST(CancellationSubscription, RunsOnceAtCancelOrAtOnceWhenAlreadyCancelled) {
    Registry registry;
    auto reg = registry.register_operation("x");
    int calls = 0;
    {
        CancelSubscription sub(reg.watch(), [&] { ++calls; });
        {
            // Gone before the cancel, so its callback must not run: a call would make the total
            // 101 instead of 1.
            CancelSubscription gone(reg.watch(), [&] { calls += 100; });
        }
        registry.cancel("x");
        registry.cancel("x");
    }
    EXPECT_EQ(calls, 1);
    // The flag is already set, so the callback runs within this constructor and takes calls from 1
    // to 2.
    CancelSubscription late(reg.watch(), [&] { ++calls; });
    EXPECT_EQ(calls, 2);
}

TEST(CancellationSubscription, TheEndOfTheRegistrationWakesAWaiterThatWasNeverCancelled) {
    Registry registry;
    auto reg = registry.register_operation("x");
    int cancels = 0, ends = 0;
    {
        CancelSubscription sub(reg.watch(), [&] { ++cancels; }, [&] { ++ends; });
        EXPECT_EQ(ends, 0);
        // Joined at once, so that the reset and the end callback are complete before `ends`, a
        // plain int, is read.
        std::thread([&] { reg.reset(); }).join();
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(registry.cancel("x"), 0u);
    }
    EXPECT_EQ(cancels, 0);
    // Here the end callback runs in the constructor, which raises `ends` to 2 while `cancels`
    // stays 0.
    CancelSubscription late(reg.watch(), [&] { ++cancels; }, [&] { ++ends; });
    EXPECT_EQ(ends, 2) << "a watch whose registration has ended answers at once";
    EXPECT_FALSE(CancelWatch().has_ended());
}

TEST(CancellationSubscription, ACallbackMayEndItsOwnRegistration) {
    Registry registry;
    auto reg = registry.register_operation("x");
    // The callback runs during cancel and calls back into the registry through reset. A registry
    // that held a lock needed by reset while running callbacks would hang here.
    CancelSubscription sub(reg.watch(), [&] { reg.reset(); });
    registry.cancel("x");
    EXPECT_FALSE(registry.any_active());
}

// The end of the launcher: every live operation under any id is stopped,
// one registered afterwards starts cancelled, and the waiter wakes when the
// last one has ended.
TEST(CancellationRegistry, CancelAllStopsEveryOperationAndThoseRegisteredAfter) {
    Registry registry;
    auto install = std::make_unique<Operation>(registry, "modpack:install");
    auto import = std::make_unique<Operation>(registry, "import:folder");
    Registration untouched = registry.register_operation("mod-1");
    untouched.reset();
    // Counts the two running operations; `untouched` has already ended and is left out.
    EXPECT_EQ(registry.cancel_all(), 2u);
    ASSERT_TRUE(install->ended());
    ASSERT_TRUE(import->ended());
    EXPECT_TRUE(install->stopped_by_cancel());
    EXPECT_TRUE(import->stopped_by_cancel());
    EXPECT_FALSE(untouched.is_cancelled()) << "an ended registration keeps its last value";
    // A deadline of now makes this a plain query. It is true at once, because both operations
    // reset their registrations before ended() reported them.
    EXPECT_TRUE(registry.wait_until_none(std::chrono::steady_clock::now()));

    Registration late = registry.register_operation("modpack:install");
    EXPECT_TRUE(late.is_cancelled());
    EXPECT_FALSE(registry.wait_until_none(std::chrono::steady_clock::now()));
    // The reset may come before or after the wait below begins; the wait must return true either
    // way.
    std::thread ender([&late] { late.reset(); });
    EXPECT_TRUE(registry.wait_until_none(std::chrono::steady_clock::now() + 20s));
    ender.join();
    EXPECT_EQ(registry.cancel_all(), 0u);
}

TEST(CancellationCommands, CancelDownloadAndImportSetTheFlagsOfTheProcessRegistry) {
    // The free functions share one registry for the whole process, so both registrations have to
    // be ended before the last check, and an operation left live by another test would fail it.
    auto download = register_operation("mod-123");
    auto import = register_operation("import:curseforge");
    EXPECT_TRUE(any_active());
    cancel_download("mod-123");
    EXPECT_TRUE(is_cancelled(download.watch()));
    EXPECT_FALSE(is_cancelled(import.watch()));
    cancel_import("import:curseforge");
    // An id that nobody registered is ignored, and the flag set just before stays set.
    cancel_import("not-registered");
    EXPECT_TRUE(import.is_cancelled());
    download.reset();
    import.reset();
    EXPECT_FALSE(any_active());
}

}  // namespace
}  // namespace wrenfold::cancellation
