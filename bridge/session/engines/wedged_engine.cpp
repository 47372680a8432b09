/*
 * Judges whether the shared engine's message thread is stuck, by comparing a numbered ping with
 * the latest pong its routes have recorded, and takes a stuck engine out of MULTI_PROC. Work notes
 * and probes draw their numbers from two counters, and work still within its budget can excuse a
 * missing pong. A caller sends a probe, may wait on it, then asks end_if_wedged for the verdict.
 * MULTI_PROC.lock guards the registered engine and its table of work; where routes->lock is held
 * as well, it is taken second.
 */
#include "bridge/session/engines/wedged_engine.h"

#include "bridge/session/core/session_log.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace tovel_session_lib::vst3_host
{
namespace
{
    // Counts on across engines and is raised before use, so the first work is 1 and 0 stays free
    // to mean "no work".
    std::atomic<uint64_t> WORK_NUMBERS { 0 };
    std::atomic<int64_t> PING_NUMBERS { 0 };

    /** Stops the engine as a dead one is stopped and logs it once; on a thread of its own, so that
        the request that found it stuck answers within its time. */
    void stop_and_log (std::unique_ptr<MultiProc> gone, std::string doing, std::vector<std::string> ids)
    {
        // The engine is held by a shared_ptr because std::thread copies the lambda: if the thread
        // cannot start, the copy here must still own the engine for the catch below.
        auto finish = [engine = std::shared_ptr<MultiProc> (std::move (gone)), doing, ids] {
            // Stopping comes first: how_it_ended needs a reaped child.
            stop_engine (engine->child, *engine->input);
            session_log ("warning: the shared engine (pid " + std::to_string (engine->child.pid()) + ") stopped answering"
                         + (doing.empty() ? std::string() : " while it was " + doing) + "; it was stopped and ended "
                         + how_it_ended (engine->child)
                         + (ids.empty() ? "; it held no tracks" : "; its tracks are gone: " + log_id_list (ids))
                         + last_words (engine->err.get(), STDERR_SETTLE));
        };
        try
        {
            std::thread (finish).detach();
        }
        catch (const std::system_error&)
        {
            // No thread could be started, so the stop runs here and the caller waits for it.
            finish();
        }
    }
} // namespace

// Reserves nothing. With 4 works given it answers 5, so works 1 to 4 lie below the mark and a
// later work 5 does not.
uint64_t next_message_work() { return WORK_NUMBERS.load() + 1; }

uint64_t note_message_work (std::string what, std::chrono::milliseconds budget)
{
    if (! MULTI_PROC.engine)
        return 0;
    const uint64_t number = ++WORK_NUMBERS;
    MULTI_PROC.engine->message_work.emplace (number, MessageWork { std::move (what), std::chrono::steady_clock::now() + budget });
    return number;
}

void end_message_work (const std::shared_ptr<EngineInput>& input, uint64_t work)
{
    // note_message_work gives 0 when no engine ran, so nothing was registered.
    if (work == 0)
        return;
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    // The input pointer identifies the engine: a late answer from a replaced engine leaves its
    // successor's table alone.
    if (MULTI_PROC.engine && MULTI_PROC.engine->input == input)
        MULTI_PROC.engine->message_work.erase (work);
}

void abandon_message_work (const std::shared_ptr<EngineInput>& input, uint64_t work)
{
    if (work == 0)
        return;
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    if (! MULTI_PROC.engine || MULTI_PROC.engine->input != input)
        return;
    if (const auto found = MULTI_PROC.engine->message_work.find (work); found != MULTI_PROC.engine->message_work.end())
        found->second.awaited = false;
}

EngineProbe EngineProbe::send()
{
    EngineProbe probe;
    std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
    if (! MULTI_PROC.engine)
        return probe;
    MultiProc& engine = *MULTI_PROC.engine;
    probe.input = engine.input;
    probe.routes = engine.routes;
    probe.end = engine.end;
    probe.pid = engine.child.pid();
    probe.number = ++PING_NUMBERS;
    // Read under the same hold that queues the ping. Work is noted and queued under this lock too,
    // so everything up to this number stands ahead of the ping.
    probe.workBefore = WORK_NUMBERS.load();
    // Not waited for: the answer tells, and an engine that does not read gives none.
    (void) engine.input->queue ({ "ping " + std::to_string (probe.number) });
    return probe;
}

bool EngineProbe::answered_by (std::chrono::steady_clock::time_point deadline) const
{
    if (! routes)
        return false;
    std::unique_lock<std::mutex> hold (routes->lock);
    for (;;)
    {
        // A later pong answers earlier probes as well: pong 9 settles probe 7. It is checked
        // before the deadline, so a deadline of now simply asks whether the answer is already in.
        if (routes->pong >= number)
            return true;
        if (end->ended() || std::chrono::steady_clock::now() >= deadline)
            return false;
        // Looked at again now and then: an engine that ends says so through its end record.
        routes->ponged.wait_until (hold, std::min (deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds (50)));
    }
}

std::optional<std::string> end_if_wedged (const EngineProbe& probe, uint64_t excused_below)
{
    if (! probe.sent())
        return std::nullopt;
    if (probe.answered_by (std::chrono::steady_clock::now()))
    {
        // The message thread has run everything given before the probe.
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        if (MULTI_PROC.engine && MULTI_PROC.engine->input == probe.input)
        {
            auto& work = MULTI_PROC.engine->message_work;
            // With workBefore 5, works 1 to 5 are forgotten and work 6, given after the ping,
            // stays.
            work.erase (work.begin(), work.upper_bound (probe.workBefore));
        }
        return std::nullopt;
    }
    if (probe.end->ended() || process_stopped (probe.pid))
        return std::nullopt;
    std::unique_ptr<MultiProc> gone;
    std::vector<std::string> ids;
    std::string doing, reason;
    {
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        if (! MULTI_PROC.engine || MULTI_PROC.engine->input != probe.input)
            return std::nullopt;
        MultiProc& engine = *MULTI_PROC.engine;
        // With excused_below 5, work 4 that is awaited and has time left puts off the verdict;
        // work 5, overdue work and abandoned work do not.
        const auto now = std::chrono::steady_clock::now();
        // Earlier work still within its time keeps the message thread busy: not stuck yet.
        for (const auto& [number, work] : engine.message_work)
            if (number < excused_below && work.deadline > now && work.awaited)
                return std::nullopt;
        doing = message_work_text (engine.message_work);
        reason = "the shared engine stopped answering" + (doing.empty() ? std::string() : " while it was " + doing) + " and was stopped";
        gone = std::move (MULTI_PROC.engine);
        // Marked before the senders are dropped, so the reason is already recorded when the
        // callers waiting on them wake.
        gone->end->mark (MULTI_VANISHED_TEXT + ": " + reason);
        for (auto& [id, track] : gone->tracks)
        {
            ids.push_back (id);
            track.latency->close();
        }
        // The senders go, so every caller waiting for a reply of these tracks is answered now.
        {
            std::lock_guard<std::mutex> routesHold (gone->routes->lock);
            gone->routes->tracks.clear();
        }
        gone->routes->ponged.notify_all();
        DAEMON_DEVICE_OPEN.store (false);
        gone->clears_device_flag = false;
        MULTI_VANISHED.store (true);
    }
    // Called after the lock is released, since stopping may take seconds and other requests need
    // MULTI_PROC.
    stop_and_log (std::move (gone), doing, std::move (ids));
    return reason + "; the next request starts a new one";
}
} // namespace tovel_session_lib::vst3_host
