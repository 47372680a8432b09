/*
 * One atomic flag picks the mode for new calls, while shutdown and the running check cover both.
 */
#include "bridge/session/engines/engine_mode.h"

namespace tovel_session_lib::vst3_host
{
std::atomic<bool> MULTI_MODE { false };

EngineMode& mode_in_force() { return MULTI_MODE.load() ? shared_mode() : per_track_mode(); }

void set_engine_mode (bool multi) { MULTI_MODE.store (multi); }

void shutdown_all()
{
    // Loads still starting are cancelled before the shared engine is stopped.
    per_track_mode().end_starting();
    shared_mode().end();
    per_track_mode().end();
}

bool engine_running() { return shared_mode().running() || per_track_mode().running(); }
} // namespace tovel_session_lib::vst3_host
