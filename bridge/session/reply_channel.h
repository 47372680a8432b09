#pragma once
// Unbounded channels of texts between an engine's reply reader and the callers that wait for replies.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tovel_session_lib::vst3_host
{
namespace detail
{
    struct ChannelState
    {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<std::string> queue;
        int senders = 0;
        int receivers = 0;
        /** Replies still to come for requests that timed out; the next ones to arrive are theirs. */
        size_t owed = 0;
    };
} // namespace detail

/** The sending end of a text channel; copies share the channel. */
class TextSender
{
public:
    TextSender() = default;
    explicit TextSender (std::shared_ptr<detail::ChannelState> s) : state (std::move (s)) { attach(); }
    TextSender (const TextSender& other) : state (other.state) { attach(); }
    TextSender (TextSender&& other) noexcept : state (std::move (other.state)) {}
    TextSender& operator= (TextSender other) noexcept
    {
        std::swap (state, other.state);
        return *this;
    }
    ~TextSender() { detach(); }

    /** Queues the text; false (and the text is lost) when no receiving end is left. */
    bool send (std::string text)
    {
        if (! state)
            return false;
        {
            std::lock_guard<std::mutex> hold (state->lock);
            if (state->receivers == 0)
                return false;
            state->queue.push_back (std::move (text));
        }
        state->ready.notify_all();
        return true;
    }

private:
    void attach()
    {
        if (state)
        {
            std::lock_guard<std::mutex> hold (state->lock);
            ++state->senders;
        }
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

    std::shared_ptr<detail::ChannelState> state;
};

/** The receiving end of a text channel; copies take from the same queue. */
class TextReceiver
{
public:
    TextReceiver() = default;
    explicit TextReceiver (std::shared_ptr<detail::ChannelState> s) : state (std::move (s)) { attach(); }
    TextReceiver (const TextReceiver& other) : state (other.state) { attach(); }
    TextReceiver (TextReceiver&& other) noexcept : state (std::move (other.state)) {}
    TextReceiver& operator= (TextReceiver other) noexcept
    {
        std::swap (state, other.state);
        return *this;
    }
    ~TextReceiver() { detach(); }

    /** The oldest queued text, without waiting. */
    std::optional<std::string> try_recv()
    {
        if (! state)
            return std::nullopt;
        std::lock_guard<std::mutex> hold (state->lock);
        return pop();
    }

    /** The oldest text, waiting up to the time-out; nothing at the time-out or once every sender
        is gone and the queue is empty. */
    std::optional<std::string> recv_timeout (std::chrono::milliseconds timeout)
    {
        if (! state)
            return std::nullopt;
        std::unique_lock<std::mutex> hold (state->lock);
        state->ready.wait_for (hold, timeout, [this] { return ! state->queue.empty() || state->senders == 0; });
        return pop();
    }

    /** Discards every queued text. */
    void drain()
    {
        while (try_recv())
        {
        }
    }

    /** Discards every queued text before a new request; each settles a reply owed to an earlier
        request that timed out. */
    void drain_stale()
    {
        if (! state)
            return;
        std::lock_guard<std::mutex> hold (state->lock);
        while (pop())
            if (state->owed > 0)
                --state->owed;
    }

    /** The reply to the request just written, waiting up to the time-out: the late replies owed to
        earlier requests that timed out are discarded first, since replies carry no request id and
        come in request order. A time-out leaves one more reply owed. */
    std::optional<std::string> recv_reply (std::chrono::milliseconds timeout)
    {
        if (! state)
            return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> hold (state->lock);
        for (;;)
        {
            state->ready.wait_until (hold, deadline, [this] { return ! state->queue.empty() || state->senders == 0; });
            auto text = pop();
            if (! text)
            {
                if (state->senders != 0)
                    ++state->owed;
                return std::nullopt;
            }
            if (state->owed == 0)
                return text;
            --state->owed;
        }
    }

private:
    std::optional<std::string> pop()
    {
        if (state->queue.empty())
            return std::nullopt;
        std::string text = std::move (state->queue.front());
        state->queue.pop_front();
        return text;
    }
    void attach()
    {
        if (state)
        {
            std::lock_guard<std::mutex> hold (state->lock);
            ++state->receivers;
        }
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

    std::shared_ptr<detail::ChannelState> state;
};

/** A new channel's two ends. */
inline std::pair<TextSender, TextReceiver> text_channel()
{
    auto state = std::make_shared<detail::ChannelState>();
    return { TextSender (state), TextReceiver (state) };
}
} // namespace tovel_session_lib::vst3_host
