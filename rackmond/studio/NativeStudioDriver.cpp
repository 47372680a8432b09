#include "rackmond/studio/NativeStudioDriver.h"

#include "rackmond/studio/NativeStudioRecordingSession.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace
{
void silence (float* const* outputs, int numOutputs, int frames)
{
    if (outputs == nullptr)
        return;
    for (int ch = 0; ch < numOutputs; ++ch)
        if (outputs[ch] != nullptr)
            std::memset (outputs[ch], 0, sizeof (float) * (size_t) std::max (0, frames));
}

const char* const studioActions[] = { "configure", "activate", "stop", "release", "status", "analysis_status",
                                      "analysis", "sends", "limit", "routes", "routes_mix", "transport", "mix",
                                      "rack", "rack_graph" };
} // namespace

bool NativeStudioDriver::Session::latchFailure (int32_t code)
{
    int32_t expected = 0;
    return failure.compare_exchange_strong (expected, code);
}

int32_t NativeStudioDriver::process (const float* const*, int, uint64_t, float* const* outputs, int numOutputs,
                                     int frames, double, uint64_t, uint64_t, NativeStudioEngine::Recorder*)
{
    // Counted around the access, so that "release" frees the owned session only once no block
    // can still hold it.
    inCallback.fetch_add (1, std::memory_order_seq_cst);
    auto* session = attached.load (std::memory_order_seq_cst);
    if (session == nullptr && ! outputOwned.load (std::memory_order_acquire))
    {
        inCallback.fetch_sub (1, std::memory_order_seq_cst);
        return 0;
    }
    // No Studio renderer is built into this engine: an attached session cannot render its block.
    if (session != nullptr)
        session->latchFailure (4);
    inCallback.fetch_sub (1, std::memory_order_seq_cst);
    silence (outputs, numOutputs, frames);
    return 2;
}

bool NativeStudioDriver::Session::publishTransport (const NativeTransport::Command& command)
{
    // The engine's transport ring comes with its block loop; until then the command is kept as
    // the one the engine would play.
    transport = command;
    return true;
}

namespace
{
/** True when nothing but blanks follows. */
bool atEnd (std::istream& in)
{
    in >> std::ws;
    return in.eof();
}

std::string applyTransport (NativeStudioDriver& driver, std::istream& in, NativeStudioRecordingSession* session)
{
    NativeTransport::Command command;
    if (! readNativeStudioTransport (in, command) || ! atEnd (in))
        return "invalid transport";
    if (session != nullptr && session->state.load() != NativeStudioRecordingSession::idle)
        return session->transport (driver, command) ? "" : "native take is finalizing or transport is invalid/full";
    if (command.recording)
        return "start a native take before recording transport";
    if (driver.owned == nullptr || ! driver.owned->publishTransport (command))
        return "invalid transport or full control queue";
    return {};
}
} // namespace

std::string applyNativeStudioCommand (NativeStudioDriver& driver, const std::string& request, double, uint64_t,
                                      NativeStudioRecordingSession* session,
                                      const std::function<std::unique_ptr<NativeSendEffects>()>&)
{
    std::istringstream in (request);
    std::string action;
    in >> action;
    if (std::find (std::begin (studioActions), std::end (studioActions), action) == std::end (studioActions))
        return "unknown native Studio action";
    const bool pending = session != nullptr && session->state.load() != NativeStudioRecordingSession::idle;
    if (pending && (action == "configure" || action == "activate" || action == "release"))
        return "finalize the pending native take before replacing or releasing the engine";
    if (action == "status" || action == "analysis_status")
        return atEnd (in) ? "" : "unexpected " + action + " data";
    if (action == "stop")
    {
        if (! atEnd (in))
            return "unexpected stop data";
        driver.attached.store (nullptr);
        return {};
    }
    if (action == "release")
    {
        if (! atEnd (in))
            return "unexpected release data";
        // The owned engine may only go once the device thread can no longer reach it.
        if (driver.attached.load() != nullptr || driver.inCallback.load() != 0)
            return "stop and await the prior callback before handoff";
        driver.outputOwned.store (false);
        driver.selected.store (false);
        driver.owned.reset();
        return {};
    }
    if (action == "transport")
        return applyTransport (driver, in, session);
    return "native Studio engine is not available";
}

void writeNativeStudioStatus (std::ostream&, const NativeStudioDriver&, uint64_t, uint64_t, uint64_t, bool) {}
