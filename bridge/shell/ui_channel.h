#pragma once
// Unbounded many-producer queues between the settings window and its background threads.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bridge::shell::ui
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
        bool receiver_gone = false;
    };
} // namespace channel_detail

/** The sending end; copies share the queue. */
template <typename T>
class Sender
{
public:
    Sender() = default;
    explicit Sender (std::shared_ptr<channel_detail::State<T>> s) : state (std::move (s)) { attach(); }
    Sender (const Sender& other) : state (other.state) { attach(); }
    Sender (Sender&& other) noexcept : state (std::move (other.state)) {}
    Sender& operator= (Sender other) noexcept
    {
        std::swap (state, other.state);
        return *this;
    }
    ~Sender() { detach(); }

    /** Queues the value; false (the value is dropped) once the receiver is gone. Never blocks. */
    bool send (T value) const
    {
        if (! state)
            return false;
        {
            std::lock_guard<std::mutex> hold (state->lock);
            if (state->receiver_gone)
                return false;
            state->queue.push_back (std::move (value));
        }
        state->ready.notify_one();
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
        }
        state->ready.notify_all();
        state.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state;
};

/** The one receiving end; dropping it makes every later send fail. */
template <typename T>
class Receiver
{
public:
    Receiver() = default;
    explicit Receiver (std::shared_ptr<channel_detail::State<T>> s) : state (std::move (s)) {}
    Receiver (Receiver&& other) noexcept : state (std::move (other.state)) {}
    Receiver& operator= (Receiver&& other) noexcept
    {
        if (this != &other)
        {
            close();
            state = std::move (other.state);
        }
        return *this;
    }
    ~Receiver() { close(); }

    /** The oldest value, without waiting. */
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

    /** The oldest value, waiting up to the time-out; nothing at the time-out or once every sender is
        gone and the queue is empty. */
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

private:
    std::optional<T> pop()
    {
        if (state->queue.empty())
            return std::nullopt;
        T value = std::move (state->queue.front());
        state->queue.pop_front();
        return value;
    }
    void close()
    {
        if (! state)
            return;
        std::lock_guard<std::mutex> hold (state->lock);
        state->receiver_gone = true;
        state->queue.clear();
    }

    std::shared_ptr<channel_detail::State<T>> state;
};

/** A new queue's two ends. */
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel()
{
    auto state = std::make_shared<channel_detail::State<T>>();
    return { Sender<T> (state), Receiver<T> (state) };
}
} // namespace bridge::shell::ui
