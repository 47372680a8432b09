#include "bridge/session/engines/engine_input.h"

#include "bridge/session/core/text.h"
#include "bridge/session/core/thread_name.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace tovel_session_lib::vst3_host
{
const std::string& EngineInput::TIMED_OUT = *new std::string ("timed out: the engine is not reading its input");
const std::string& EngineInput::CLOSED = *new std::string ("the engine's input is closed");

struct EngineInput::Entry
{
    std::string bytes;
    std::size_t written = 0;
    bool done = false;
    Status outcome;
};

namespace
{
    /** Blocks SIGPIPE on the calling thread the first time it writes to an engine, for the rest of
        the thread's life: a broken pipe then fails the write with EPIPE instead, whatever the
        process does with the signal, and a line costs no system calls for the mask. (Children are
        spawned with a mask of their own, so they do not inherit this one.) */
    void hold_pipe_signal()
    {
        thread_local const bool held = [] {
            sigset_t pipeOnly;
            sigemptyset (&pipeOnly);
            sigaddset (&pipeOnly, SIGPIPE);
            return pthread_sigmask (SIG_BLOCK, &pipeOnly, nullptr) == 0;
        }();
        (void) held;
    }

    /** A write that failed with EPIPE left its signal pending on the thread: taken, so that it is
        never delivered should the thread's mask open later. */
    void take_pipe_signal()
    {
        sigset_t pending;
        sigpending (&pending);
        if (! sigismember (&pending, SIGPIPE))
            return;
        sigset_t pipeOnly;
        sigemptyset (&pipeOnly);
        sigaddset (&pipeOnly, SIGPIPE);
        const timespec now {};
        (void) sigtimedwait (&pipeOnly, nullptr, &now);
    }
} // namespace

EngineInput::EngineInput (UniqueFd input, const std::string& threadName)
    : pipe (std::move (input)), wake (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    const int flags = pipe ? ::fcntl (pipe.get(), F_GETFL) : -1;
    if (flags < 0 || ::fcntl (pipe.get(), F_SETFL, flags | O_NONBLOCK) != 0 || ! wake)
    {
        failure = pipe ? os_error_text (errno) : os_error_text (EBADF);
        return;
    }
    try
    {
        writer = std::thread (&EngineInput::run, this, threadName);
    }
    catch (const std::system_error& e)
    {
        failure = std::string ("could not start the engine's input writer: ") + e.what();
    }
}

EngineInput::~EngineInput() { close(); }

std::shared_ptr<EngineInput::Entry> EngineInput::queue (const std::vector<std::string>& lines)
{
    auto entry = std::make_shared<Entry>();
    for (const auto& line : lines)
    {
        entry->bytes += line;
        entry->bytes.push_back ('\n');
    }
    std::lock_guard<std::mutex> hold (lock);
    if (closed || ! failure.empty() || stalled.load())
    {
        entry->done = true;
        entry->outcome = error (closed ? CLOSED : ! failure.empty() ? failure : TIMED_OUT);
        return entry;
    }
    // Nothing ahead of it: the pipe nearly always takes a line at once, so the caller writes it
    // itself and the writer thread is woken only for what the pipe did not take.
    if (pending.empty() && ! current)
    {
        hold_pipe_signal();
        if (auto outcome = write_some (*entry))
        {
            if (! outcome->ok())
                failure = outcome->error();
            finish (*entry, std::move (*outcome));
            return entry;
        }
    }
    pending.push_back (entry);
    queued.notify_one();
    return entry;
}

Status EngineInput::wait (const std::shared_ptr<Entry>& entry, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> hold (lock);
    if (written.wait_for (hold, timeout, [&entry] { return entry->done; }))
        return entry->outcome;
    // Not yet begun: taken back, so that the engine never gets a line its caller gave up on. A
    // line begun must be finished, or the engine would read its head joined to the next line.
    // (Only entries in the queue are read here: the writer thread changes the current one.)
    if (const auto found = std::find (pending.begin(), pending.end(), entry); found != pending.end())
    {
        if (entry->written == 0)
            pending.erase (found);
        else
            stalled.store (true);
    }
    // The writer is stuck on a line: later callers are told at once until the engine reads again.
    if (current)
        stalled.store (true);
    return error (TIMED_OUT);
}

Status EngineInput::write (const std::vector<std::string>& lines, std::chrono::milliseconds timeout)
{
    return wait (queue (lines), timeout);
}

bool EngineInput::failed() const
{
    std::lock_guard<std::mutex> hold (lock);
    return ! failure.empty();
}

void EngineInput::close()
{
    {
        std::lock_guard<std::mutex> hold (lock);
        if (closed)
            return;
        closed = true;
        for (const auto& entry : pending)
        {
            entry->done = true;
            entry->outcome = error (CLOSED);
        }
        pending.clear();
    }
    closing.store (true);
    queued.notify_all();
    written.notify_all();
    if (wake)
    {
        const std::uint64_t one = 1;
        (void) ! ::write (wake.get(), &one, sizeof one);
    }
    if (writer.joinable())
        writer.join();
}

void EngineInput::finish (Entry& entry, Status outcome)
{
    entry.done = true;
    entry.outcome = std::move (outcome);
}

std::optional<Status> EngineInput::write_some (Entry& entry)
{
    while (entry.written < entry.bytes.size())
    {
        const ssize_t n = ::write (pipe.get(), entry.bytes.data() + entry.written, entry.bytes.size() - entry.written);
        if (n > 0)
        {
            entry.written += static_cast<std::size_t> (n);
            stalled.store (false);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return std::nullopt;
        const int failed = n < 0 ? errno : EIO;
        if (failed == EPIPE)
            take_pipe_signal();
        return error (os_error_text (failed));
    }
    return Status {};
}

// Writes what is left of the entry; waits for the pipe, or for close(), when it is full.
Status EngineInput::write_entry (Entry& entry)
{
    for (;;)
    {
        if (closing.load())
            return error (CLOSED);
        if (auto outcome = write_some (entry))
            return std::move (*outcome);
        pollfd fds[2] = { { pipe.get(), POLLOUT, 0 }, { wake.get(), POLLIN, 0 } };
        (void) ::poll (fds, 2, -1);
    }
}

void EngineInput::run (std::string threadName)
{
    set_thread_name (threadName);
    // A closed pipe fails the write with EPIPE rather than raising the signal.
    hold_pipe_signal();

    std::unique_lock<std::mutex> hold (lock);
    for (;;)
    {
        queued.wait (hold, [this] { return closed || ! pending.empty(); });
        if (closed)
            return;
        current = std::move (pending.front());
        pending.pop_front();
        hold.unlock();
        Status outcome = write_entry (*current);
        hold.lock();
        if (! outcome.ok() && ! closed)
        {
            // The engine has closed its input: every later line would fail the same way.
            failure = outcome.error();
            for (const auto& entry : pending)
                finish (*entry, error (failure));
            pending.clear();
        }
        finish (*current, std::move (outcome));
        current.reset();
        stalled.store (false);
        // Woken without the lock held, so that the caller does not wake only to wait for it.
        hold.unlock();
        written.notify_all();
        hold.lock();
    }
}
} // namespace tovel_session_lib::vst3_host
