#pragma once
// The two engine modes behind one interface: a per-track engine for each track
// (per_track_engines), or every track in the shared engine (shared_engine). MULTI_MODE chooses
// the one later calls reach.

#include "bridge/session/core/result.h"
#include "bridge/session/engines/engine_input.h"
#include "bridge/session/engines/engine_transport.h"
#include "bridge/session/engines/load_result.h"
#include "bridge/session/engines/vst3_processes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovel_session_lib::vst3_host
{
/** A question put to a track: the word written and the reply that answers it. */
struct TrackQuery
{
    ReplyKind kind;
    std::string word;
    std::chrono::seconds wait;
    const char* what;
    /** Answered from the engine's message thread (else from its reader). */
    bool message = false;
};

/** A track's stream slot and the engine process its stream must come from; no slot when no
    engine holds the track. */
struct TrackStream
{
    BroadcastConn slot;
    pid_t engine = -1;
};

/** Lines queued to a track's engine, for their caller to wait on. */
struct QueuedLines
{
    std::shared_ptr<EngineInput> input;
    std::shared_ptr<EngineInput::Entry> entry;
};

/** What the bridge does with tracks in one engine mode. Each mode keeps records of its own: a
    track loaded under one is unknown to the other. */
class EngineMode
{
public:
    virtual ~EngineMode() = default;

    /** Loads the bundle into the track (its id already checked); a track that already holds this
        bundle returns its stored result while its engine lives. */
    virtual Result<LoadResult> load (const std::string& engine_path, const std::string& id, const std::string& path,
                                     std::optional<intptr_t> parent_hwnd, double sample_rate)
        = 0;

    /** Writes one track line (holding no line break), waiting at most ENGINE_WRITE_TIMEOUT: "write
        {id}: {reason}", and a failed write stops the engine. */
    virtual Status write (const std::string& id, const std::string& line) = 0;
    /** Queues the track's lines as one run; the caller waits, and a failed write evicts nothing. */
    virtual Result<QueuedLines> queue (const std::string& id, const std::vector<std::string>& lines) = 0;
    /** Writes an effect-chain line and waits up to EFFECT_CHAIN_WAIT for the latency report that
        tells the chain is in; `what` names the effects as a log line does. */
    virtual Status write_chain (const std::string& id, const std::string& line, const std::string& what) = 0;
    /** Writes an engine-wide line to every engine of the mode; failures are ignored. */
    virtual void write_all (const std::string& line) = 0;

    /** Writes the query's word and waits for its reply. */
    virtual Result<std::string> query (const std::string& id, const TrackQuery& query) = 0;
    /** The latency in samples the engine last reported; -1 before the first report. */
    virtual Result<int64_t> latency (const std::string& id) = 0;
    /** The mode's tracks, in its table's order. */
    virtual std::vector<std::string> track_ids() = 0;
    /** The track's stream slot and engine. */
    virtual TrackStream stream (const std::string& id) = 0;

    /** Takes the track out of its engine and the tables; a track that is not loaded is no error. */
    virtual Status release (const std::string& id) = 0;
    /** Ends the engines still starting for a load; their loads answer that they were cancelled. */
    virtual void end_starting() = 0;

    /** True while any engine record of the mode is registered (nothing is probed). */
    virtual bool running() = 0;
    /** Stops every engine of the mode, with its tracks. */
    virtual void end() = 0;
};

/** The engine mode: false, a per-track engine per track; true, tracks go to the shared engine. */
extern std::atomic<bool> MULTI_MODE;

/** The mode MULTI_MODE chooses now. */
EngineMode& mode_in_force();
/** The per-track engines (PROCESSES). */
EngineMode& per_track_mode();
/** The shared engine (MULTI_PROC). */
EngineMode& shared_mode();

/** Chooses where later track loads go; starts and stops nothing. */
void set_engine_mode (bool multi);

/** Stops the shared engine, then every per-track engine. */
void shutdown_all();

/** True while any engine record is registered (nothing is probed). */
bool engine_running();
} // namespace tovel_session_lib::vst3_host
