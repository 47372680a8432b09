#pragma once
// Unbounded many-producer channels with blocking receive, receive with a time-out and
// try-receive. Sending never blocks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovel_session_lib
{
namespace channel_detail
{
    template <typename T>
    struct State
    {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<T> queue;
        int senders = 0;
        int receivers = 0;
        /** Reply channels: replies still to come for requests that timed out. */
        std::size_t owed = 0;
        /** Moved on by every send and by the last sender's going, so that a receiver can watch for
            either without the lock. */
        std::atomic<std::uint64_t> changes { 0 };
    };
} // namespace channel_detail

/** The sending end; copies share the channel. */
template <typename T>
class ChannelSender
{
public:
    ChannelSender() = default;
    explicit ChannelSender (std::shared_ptr<channel_detail::State<T>> s) : state (std::move (s)) { attach(); }
    ChannelSender (const ChannelSender& other) : state (other.state) { attach(); }
    ChannelSender (ChannelSender&& other) noexcept : state (std::move (other.state)) {}
    ChannelSender& operator= (ChannelSender other) noexcept
    {
        std::swap (state, other.state);
        return *this;
    }
    ~ChannelSender() { detach(); }

    /** Queues the value; false (and the value is lost) when no receiving end is left. */
    bool send (T value) const
    {
        if (! state)
            return false;
        {
            std::lock_guard<std::mutex> hold (state->lock);
            if (state->receivers == 0)
                return false;
            state->queue.push_back (std::move (value));
            state->changes.fetch_add (1, std::memory_order_release);
        }
        state->ready.notify_all();
        return true;
    }

private:
    void attach()
    {
        if (! state)
            return;
        std::lock_guard<std::mutex> hold (state->lock);
        ++state->senders;
    }
    void detach()
    {
        if (! state)
            return;
        {
            std::lock_guard<std::mutex> hold (state->lock);
            --state->senders;
            state->changes.fetch_add (1, std::memory_order_release);
        }
        state->ready.notify_all();
        state.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state;
};

/** The receiving end; copies take from the same queue, and once the last copy is gone the queue
    is emptied and every send fails. */
template <typename T>
class ChannelReceiver
{
public:
    ChannelReceiver() = default;
    explicit ChannelReceiver (std::shared_ptr<channel_detail::State<T>> s) : state (std::move (s)) { attach(); }
    ChannelReceiver (const ChannelReceiver& other) : state (other.state) { attach(); }
    ChannelReceiver (ChannelReceiver&& other) noexcept : state (std::move (other.state)) {}
    ChannelReceiver& operator= (ChannelReceiver other) noexcept
    {
        std::swap (state, other.state);
        return *this;
    }
    ~ChannelReceiver() { detach(); }

    /** The oldest queued value, without waiting. */
    std::optional<T> try_recv()
    {
        if (! state)
            return std::nullopt;
        std::lock_guard<std::mutex> hold (state->lock);
        return pop();
    }

    /** The oldest value, waiting for one; nothing once every sender is gone and the queue is empty. */
    std::optional<T> recv()
    {
        if (! state)
            return std::nullopt;
        std::unique_lock<std::mutex> hold (state->lock);
        state->ready.wait (hold, [this] { return ! state->queue.empty() || state->senders == 0; });
        return pop();
    }

    /** The oldest value, waiting up to the time-out; nothing at the time-out or once every sender
        is gone and the queue is empty. */
    std::optional<T> recv_timeout (std::chrono::milliseconds timeout)
    {
        if (! state)
            return std::nullopt;
        std::unique_lock<std::mutex> hold (state->lock);
        state->ready.wait_for (hold, timeout, [this] { return ! state->queue.empty() || state->senders == 0; });
        return pop();
    }

    /** True once every sender is gone and nothing is left to take. */
    bool finished()
    {
        if (! state)
            return true;
        std::lock_guard<std::mutex> hold (state->lock);
        return state->senders == 0 && state->queue.empty();
    }

    /** Discards every queued value. */
    void drain()
    {
        while (try_recv())
        {
        }
    }

protected:
    /** The oldest value; call with the lock held. */
    std::optional<T> pop()
    {
        if (state->queue.empty())
            return std::nullopt;
        T value = std::move (state->queue.front());
        state->queue.pop_front();
        return value;
    }

    std::shared_ptr<channel_detail::State<T>> state;

private:
    void attach()
    {
        if (! state)
            return;
        std::lock_guard<std::mutex> hold (state->lock);
        ++state->receivers;
    }
    void detach()
    {
        if (! state)
            return;
        {
            std::lock_guard<std::mutex> hold (state->lock);
            if (--state->receivers == 0)
                state->queue.clear();
        }
        state.reset();
    }
};

/** A new channel's two ends. */
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel()
{
    auto state = std::make_shared<channel_detail::State<T>>();
    return { ChannelSender<T> (state), ChannelReceiver<T> (state) };
}
} // namespace tovel_session_lib
