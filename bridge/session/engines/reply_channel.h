#pragma once
// Unbounded channels of texts between an engine's reply reader and the callers that wait for replies.

#include "bridge/session/core/channel.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace tovel_session_lib::vst3_host
{
/** Queued in place of a reply line too long to keep, so that the request it answered fails
    rather than waits: a routed reply is valid UTF-8, which this text is not. (The texts here are
    never freed: reader threads may still use them while the process exits.) */
inline const std::string& OVERLONG_REPLY = *new std::string ("\xFF" "overlong");

/** What a request answered by an OVERLONG_REPLY returns. */
inline const std::string& OVERLONG_REPLY_ERROR = *new std::string ("the engine's reply was longer than 128 MiB and was discarded");

/** A caller's own reading of the engine's output while it watches for its reply. */
class ReplyLook
{
public:
    virtual ~ReplyLook() = default;
    /** Called before a watch's first look and after its last. */
    virtual void begin_watch() = 0;
    virtual void end_watch() = 0;
    /** Routes what the engine has written so far, as much as one look may. */
    virtual void look() = 0;
};

/** The sending end of a text channel; copies share the channel. */
using TextSender = ChannelSender<std::string>;

/** The receiving end of a text channel; copies take from the same queue. Replies carry no
    request id, so it also keeps count of the replies owed to requests that timed out. */
class TextReceiver : public ChannelReceiver<std::string>
{
public:
    TextReceiver() = default;
    explicit TextReceiver (ChannelReceiver<std::string> receiver) : ChannelReceiver (std::move (receiver)) {}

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
        come in request order. A time-out leaves one more reply owed, unless `owe` is false (the
        caller waits on for the same reply). While it watches, `look` (when given) may route what
        the engine has written so far itself. */
    std::optional<std::string> recv_reply (std::chrono::milliseconds timeout, bool owe = true, ReplyLook* look = nullptr)
    {
        if (! state)
            return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> hold (state->lock);
        for (;;)
        {
            if (state->queue.empty() && state->senders != 0)
                watch_briefly (hold, std::min (deadline, std::chrono::steady_clock::now() + REPLY_WATCH), look);
            state->ready.wait_until (hold, deadline, [this] { return ! state->queue.empty() || state->senders == 0; });
            auto text = pop();
            if (! text)
            {
                if (state->senders != 0 && owe)
                    ++state->owed;
                return std::nullopt;
            }
            if (state->owed == 0)
                return text;
            --state->owed;
        }
    }

private:
    /** How long a waiting caller watches for its reply before it sleeps. An engine answers a query
        in about a tenth of a millisecond on a quiet machine and in several tenths on a busy one,
        where the engine's reader and the bridge's each wait for a processor: a caller that slept
        would add a third such wait, its own, to the round trip. It yields while it watches. */
    static constexpr std::chrono::microseconds REPLY_WATCH { 1000 };

    /** Called with the lock held and nothing queued: lets go of the lock and watches, yielding the
        processor between looks, until a send or the last sender's going moves the channel on or
        `until` passes; then takes the lock again. A look that routes the reply itself spares the
        round trip the wake of the reader and the reader's hand-over. */
    void watch_briefly (std::unique_lock<std::mutex>& hold, std::chrono::steady_clock::time_point until, ReplyLook* look)
    {
        const auto seen = state->changes.load (std::memory_order_acquire);
        hold.unlock();
        {
            // Ended however the watch ends, before the lock is taken again.
            struct Watch
            {
                explicit Watch (ReplyLook* l) : look (l)
                {
                    if (look)
                        look->begin_watch();
                }
                ~Watch()
                {
                    if (look)
                        look->end_watch();
                }
                Watch (const Watch&) = delete;
                Watch& operator= (const Watch&) = delete;
                ReplyLook* look;
            } watch (look);
            while (state->changes.load (std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
            {
                if (look)
                {
                    look->look();
                    if (state->changes.load (std::memory_order_acquire) != seen)
                        break;
                }
                std::this_thread::yield();
            }
        }
        hold.lock();
    }
};

/** A new channel's two ends. */
inline std::pair<TextSender, TextReceiver> text_channel()
{
    auto [sender, receiver] = make_channel<std::string>();
    return { std::move (sender), TextReceiver (std::move (receiver)) };
}
} // namespace tovel_session_lib::vst3_host
