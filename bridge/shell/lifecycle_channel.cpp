/*
 * Carries events from any number of sender copies to one receiver, through a locked queue in a
 * block that both halves keep alive. A send appends the event, releases the queue's lock, and only
 * then asks for a repaint and wakes the loop. Closing the receiver discards what is queued and
 * makes later sends fail.
 */
#include "bridge/shell/lifecycle_channel.h"

#include <deque>
#include <mutex>

namespace bridge::shell
{
namespace lifecycle_detail
{
    struct Shared
    {
        std::mutex queue_lock;
        std::deque<LifecycleEvent> queue;
        bool closed = false;

        // The slot and the waker have their own lock: a repaint or wake never runs under the
        // queue's lock, so a producer and the loop cannot wait on each other.
        std::mutex slot_lock;
        std::shared_ptr<UiContext> context;
        std::function<void()> wake;
    };
} // namespace lifecycle_detail

tovel_session_lib::Status LifecycleSender::send (LifecycleEvent event) const
{
    {
        std::lock_guard lock (shared->queue_lock);
        if (shared->closed)
            return tovel_session_lib::error ("Bridge lifecycle event loop is unavailable");
        shared->queue.push_back (std::move (event));
    }
    // The event is already queued here, so a woken loop finds it. Both calls run with this lock
    // held and must not call back into the sender, as the mutex is not recursive.
    std::lock_guard lock (shared->slot_lock);
    if (shared->context)
        shared->context->request_repaint();
    if (shared->wake)
        shared->wake();
    return {};
}

void LifecycleSender::show_settings() const
{
    std::lock_guard lock (shared->slot_lock);
    if (! shared->context)
        return;
    shared->context->show_and_focus();
    shared->context->request_repaint();
}

void LifecycleSender::set_ui_context (std::shared_ptr<UiContext> context) const
{
    // Declared outside the locked block, so the old context is released after the unlock and its
    // destructor cannot deadlock on this lock.
    std::shared_ptr<UiContext> previous;
    {
        std::lock_guard lock (shared->slot_lock);
        previous = std::exchange (shared->context, std::move (context));
    }
}

void LifecycleSender::set_loop_waker (std::function<void()> wake) const
{
    std::lock_guard lock (shared->slot_lock);
    shared->wake = std::move (wake);
}

LifecycleReceiver& LifecycleReceiver::operator= (LifecycleReceiver&& other) noexcept
{
    if (this != &other)
    {
        // The old queue is closed before its pointer is replaced; otherwise its senders would keep
        // queuing events that nobody takes.
        close();
        shared = std::move (other.shared);
    }
    return *this;
}

LifecycleReceiver::~LifecycleReceiver() { close(); }

void LifecycleReceiver::close()
{
    // A moved-from receiver holds no queue, and its destructor still comes through here.
    if (! shared)
        return;
    std::lock_guard lock (shared->queue_lock);
    shared->closed = true;
    shared->queue.clear();
}

std::optional<LifecycleEvent> LifecycleReceiver::try_receive()
{
    std::lock_guard lock (shared->queue_lock);
    if (shared->queue.empty())
        return std::nullopt;
    auto event = std::move (shared->queue.front());
    shared->queue.pop_front();
    return event;
}

std::pair<LifecycleSender, LifecycleReceiver> lifecycle_channel()
{
    auto shared = std::make_shared<lifecycle_detail::Shared>();
    return { LifecycleSender (shared), LifecycleReceiver (shared) };
}
} // namespace bridge::shell
