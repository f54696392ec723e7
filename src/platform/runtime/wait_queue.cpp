/*
 * Keeps suspended waiters in a doubly linked list of heap nodes and hands each one back to its own
 * executor exactly once. A node enters through push and leaves through unlink, which is followed
 * by resume, whether the cause is a notification, a cancellation or the queue's destruction. The
 * list holds raw pointers; resume passes ownership to the function it schedules. Links, size and
 * the queued flag change only under the mutex, which push, unlink and the notify methods expect to
 * be held already.
 */
#include "platform/runtime/wait_queue.hpp"

#include <memory>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

namespace wrenfold::runtime::detail {

namespace asio = boost::asio;

struct WaitQueue::Node {
    boost::asio::any_io_executor executor;
    Handler handler;
    std::function<void()> on_cancel;
    Node* prev = nullptr;
    Node* next = nullptr;
    bool queued = true;

    ~Node() {
        // A resumption that was dropped unrun (its executor shut down) must not
        // leave a cancellation handler that points at this node.
        if (handler) {
            auto slot = handler.get_cancellation_slot();
            if (slot.is_connected()) slot.clear();
        }
    }
};

// Lives in the waiter's cancellation slot, so it runs on the waiter's executor,
// serialised with the waiter's resumption; the node is alive while it runs.
struct WaitQueue::CancelHandler {
    WaitQueue* queue;
    Node* node;

    void operator()(asio::cancellation_type_t type) const {
        if (type == asio::cancellation_type::none) return;
        // Called without the mutex held, so the callback may take it. The node stays linked and
        // still needs a notification to resume.
        if (node->on_cancel) {
            node->on_cancel();
            return;
        }
        std::unique_lock lock(queue->mutex_);
        if (!node->queued) return;  // already woken; the resumption is on its way
        queue->unlink(node);
        // The node is out of the list and belongs to this call now, so scheduling it needs no
        // lock.
        lock.unlock();
        resume(node, asio::error::operation_aborted);
    }
};

WaitQueue::~WaitQueue() {
    std::lock_guard lock(mutex_);
    while (head_) {
        Node* node = head_;
        unlink(node);
        resume(node, asio::error::operation_aborted);
    }
}

void WaitQueue::push(asio::any_io_executor executor, Handler handler, std::function<void()> on_cancel) {
    auto* node = new Node{std::move(executor), std::move(handler), std::move(on_cancel)};
    node->prev = tail_;
    (tail_ ? tail_->next : head_) = node;
    tail_ = node;
    ++size_;
    auto slot = node->handler.get_cancellation_slot();
    // Installed only once the node is linked, because the handler unlinks it on cancellation.
    if (slot.is_connected()) slot.emplace<CancelHandler>(this, node);
}

void WaitQueue::unlink(Node* node) {
    (node->prev ? node->prev->next : head_) = node->next;
    (node->next ? node->next->prev : tail_) = node->prev;
    node->prev = node->next = nullptr;
    // Tells a cancellation that arrives before the resumption has run to leave the node alone, so
    // it is not resumed twice.
    node->queued = false;
    --size_;
}

bool WaitQueue::notify_one() {
    if (!head_) return false;
    Node* node = head_;
    unlink(node);
    resume(node, {}, resume_);
    return true;
}

void WaitQueue::notify_all() {
    while (notify_one()) {
    }
}

void WaitQueue::resume(Node* node, boost::system::error_code ec, Resume how) {
    // Copied because the node moves into the function and may be freed while the executor is still
    // in use.
    auto executor = node->executor;
    auto run = [owned = std::unique_ptr<Node>(node), ec]() mutable {
        auto slot = owned->handler.get_cancellation_slot();
        // The slot's handler points at the node, so it must go before the node is freed.
        if (slot.is_connected()) slot.clear();
        Handler handler = std::move(owned->handler);
        owned.reset();
        std::move(handler)(ec);
    };
    if (how == Resume::Defer)
        asio::defer(executor, std::move(run));
    else
        asio::post(executor, std::move(run));
}

void WaitQueue::resume_now(asio::any_io_executor executor, Handler handler) {
    asio::post(executor,
               [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code()); });
}

}  // namespace wrenfold::runtime::detail
