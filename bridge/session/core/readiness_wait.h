#pragma once
// Waiting for a child's output to be readable, with a way for callers that read it themselves to
// take the output out of the wait meanwhile.

#include "bridge/session/core/unique_fd.h"

#include <mutex>

namespace tovel_session_lib::process
{
/** Waits until a descriptor, or a process descriptor (pidfd) watched beside it, is readable. A
    caller about to read the descriptor itself steps the wait aside: a thread waiting here is then
    not woken by what is written there, so the writer wakes no one and the caller races nobody for
    it. Once the last caller steps back, anything written meanwhile and not read wakes the waiter
    at once; what a caller read and left for the waiter, it hands over with wake(). Without epoll
    it waits with poll and stepping aside does nothing. */
class ReadinessWait
{
public:
    /** Neither descriptor is owned; `watched` may be -1. */
    ReadinessWait (int fd, int watched);
    ReadinessWait (const ReadinessWait&) = delete;
    ReadinessWait& operator= (const ReadinessWait&) = delete;

    /** Blocks until the descriptor (while no caller has stepped it aside) or the watched process
        is readable. */
    void wait() const;

    /** Callers step aside and back in pairs; the wait takes the descriptor back when the last one
        has. */
    void step_aside();
    void step_back();

    /** Wakes the waiter once, for what the descriptor no longer shows (lines a caller read but
        left to it). */
    void wake();

private:
    void watch_descriptor (bool watch);

    int fd, watched;
    UniqueFd poller, kick;
    std::mutex lock;
    int aside = 0;
};
} // namespace tovel_session_lib::process
