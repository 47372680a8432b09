#pragma once
// The standard input of one serve engine, written by a thread of its own.

#include "bridge/session/core/result.h"
#include "bridge/session/core/unique_fd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovel_session_lib::vst3_host
{
/** How long a caller waits for its lines to reach an engine that does not read them. */
inline constexpr std::chrono::milliseconds ENGINE_WRITE_TIMEOUT { 2000 };

/** An engine's standard input. Callers queue whole lines and wait for them with a deadline; the
    lines go out in queue order, each queued group whole: a caller with nothing ahead writes what
    the pipe takes at once, the writer thread the rest, so an engine that stops reading holds no
    caller past its deadline and no lock across a write that waits. A group its caller gave up on
    before its first byte went out is taken back, so the queue holds no more than what callers
    still wait for (and the closing "quit"). */
class EngineInput
{
public:
    /** One queued group of lines and, once written or given up, its outcome. */
    struct Entry;

    /** Takes the pipe (made non-blocking) and starts the writer thread under the name given. */
    EngineInput (UniqueFd pipe, const std::string& threadName);
    /** Closes first. */
    ~EngineInput();
    EngineInput (const EngineInput&) = delete;
    EngineInput& operator= (const EngineInput&) = delete;

    /** Queues the lines (each followed by a line feed) as one group and returns at once. When
        nothing is ahead of them, the caller writes them itself as far as the pipe takes them
        without waiting; the writer thread writes the rest. An engine that has stopped reading (a
        caller gave up on it and nothing was written since) gets nothing: the entry is already
        timed out. */
    std::shared_ptr<Entry> queue (const std::vector<std::string>& lines);

    /** Waits for a queued entry. Errors: the system's text of the failed write, TIMED_OUT, CLOSED. */
    Status wait (const std::shared_ptr<Entry>& entry, std::chrono::milliseconds timeout = ENGINE_WRITE_TIMEOUT);

    /** queue, then wait. */
    Status write (const std::vector<std::string>& lines, std::chrono::milliseconds timeout = ENGINE_WRITE_TIMEOUT);

    /** True once a write has failed (the engine closed its input); every later write fails so. */
    bool failed() const;

    /** Ends the writer thread: what is queued is dropped and its callers get CLOSED. Waits for
        nothing but the thread, which a write in progress does not hold. */
    void close();

    /** The errors of a write that did not go through, other than the system's (never freed:
        writers and readers may still run while the process exits). */
    static const std::string& TIMED_OUT;
    static const std::string& CLOSED;

private:
    void run (std::string threadName);
    /** Writes what the pipe takes now: the outcome once the entry is written or the write
        failed, nothing when the pipe is full. */
    std::optional<Status> write_some (Entry& entry);
    Status write_entry (Entry& entry);
    void finish (Entry& entry, Status outcome);

    UniqueFd pipe;
    UniqueFd wake; // readable once close() has been called
    mutable std::mutex lock;
    std::condition_variable queued, written;
    std::deque<std::shared_ptr<Entry>> pending;
    std::shared_ptr<Entry> current; // being written by the thread; never taken back
    std::string failure;            // the failed write's text, once one failed
    bool closed = false;
    std::atomic<bool> stalled { false };
    std::atomic<bool> closing { false };
    std::thread writer;
};
} // namespace tovel_session_lib::vst3_host
