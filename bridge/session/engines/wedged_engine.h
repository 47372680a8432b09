#pragma once
// A shared engine whose message thread no longer answers: a plug-in that never returns from its
// factory, its state or its editor holds every later load, query and teardown of every track.

#include "bridge/session/engines/engine_input.h"
#include "bridge/session/engines/multi_routes.h"
#include "bridge/session/engines/shared_engine.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovel_session_lib::vst3_host
{
/** How long the shared engine's message thread may take to answer a probe. A request that can
    time out sends its probe this long before its own time-out, so that the verdict is in when the
    request answers. */
inline constexpr std::chrono::milliseconds PROBE_WAIT { 2000 };

/** Registers work given to the registered engine's message thread (MULTI_PROC held, the line
    queued under the same hold): while it is within `budget`, a message thread that does not
    answer a probe sent after it is taken as busy. Its number; 0 when no engine runs. */
uint64_t note_message_work (std::string what, std::chrono::milliseconds budget);

/** The work's answer came: it is forgotten (takes MULTI_PROC). */
void end_message_work (const std::shared_ptr<EngineInput>& input, uint64_t work);

/** Its caller stopped waiting without an answer (its time passed, its track went): the work stays,
    as what the engine may still be doing, until a probe's answer shows the message thread has
    passed it or the engine ends, but excuses nothing any more (takes MULTI_PROC). */
void abandon_message_work (const std::shared_ptr<EngineInput>& input, uint64_t work);

/** The number the next work will be given: a request that is no work of its own notes it when its
    line goes out, as its place among the work. */
uint64_t next_message_work();

/** A "ping" on its way to the shared engine: its message thread answers "pong" once every task
    posted before it has run. */
class EngineProbe
{
public:
    /** Sends it to the registered engine (takes MULTI_PROC); a probe of nothing when none runs. */
    static EngineProbe send();

    /** Waits until the engine has answered, the engine has ended or the deadline has passed; true
        when it answered. */
    bool answered_by (std::chrono::steady_clock::time_point deadline) const;

    /** True when it went to an engine. */
    bool sent() const { return routes != nullptr; }

private:
    std::shared_ptr<EngineInput> input;
    std::shared_ptr<Routes> routes;
    std::shared_ptr<EngineEnd> end;
    pid_t pid = -1;
    int64_t number = 0;
    uint64_t workBefore = 0; // the last work given before the probe: its answer shows it passed
    friend std::optional<std::string> end_if_wedged (const EngineProbe& probe, uint64_t excused_below);
};

/** The verdict once a request's time-out has passed: nothing when the probe was answered (the work
    given before it is then forgotten), the engine has ended or been replaced meanwhile, its process
    is stopped (SIGSTOP), or work given before the request (numbered below `excused_below`: the
    request's own work, or next_message_work() when its line went out; every work for a request of
    no place) is still within its time and awaited, since the message thread runs that first and
    its own caller will judge it. Otherwise the engine is stuck: it is taken out at once (the next
    request starts a new one), every request waiting on it is answered so, it is logged once (the
    work it was given, the tracks it held) and ended as a dead engine is, behind the caller's back;
    the text the caller adds to its own time-out is returned. */
std::optional<std::string> end_if_wedged (const EngineProbe& probe, uint64_t excused_below);
} // namespace tovel_session_lib::vst3_host
