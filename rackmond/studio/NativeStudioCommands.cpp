#include "rackmond/studio/NativeStudioCommands.h"

#include "rackmond/studio/NativeStudioRecordingSession.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace
{
constexpr uint64_t maxLaneId = (uint64_t (1) << 53) - 1;

const char* const studioActions[] = { "configure", "activate", "stop", "release", "status", "analysis_status",
                                      "analysis", "sends", "limit", "routes", "routes_mix", "transport", "mix",
                                      "rack", "rack_graph" };

/** True when nothing but blanks follows. */
bool atEnd (std::istream& in)
{
    in >> std::ws;
    return in.eof();
}

std::string configure (NativeStudioDriver& driver, std::istream& in, double rate, uint64_t generation,
                       NativeStudioDriver::SendEffectsFactory factory)
{
    uint32_t count = 0;
    if (! (in >> count) || count < 1 || count > NativeStudioEngine::maxLanes)
        return "invalid lane count";
    std::vector<uint64_t> ids (count);
    for (auto& id : ids)
        if (! (in >> id) || id < 1 || id > maxLaneId)
            return "invalid lane identity";
    if (! atEnd (in))
        return "unexpected configure data";
    if (! driver.configure (rate, generation, ids, 0, factory))
        return "stop and retire the prior session or check lane identities/device rate";
    return {};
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

std::string applyNativeStudioCommand (NativeStudioDriver& driver, const std::string& request, double rate,
                                      uint64_t generation, NativeStudioRecordingSession* session,
                                      NativeStudioDriver::SendEffectsFactory factory)
{
    std::istringstream in (request);
    std::string action;
    in >> action;
    if (std::find (std::begin (studioActions), std::end (studioActions), action) == std::end (studioActions))
        return "unknown native Studio action";
    const bool pending = session != nullptr && session->state.load() != NativeStudioRecordingSession::idle;
    if (pending && (action == "configure" || action == "activate" || action == "release"))
        return "finalize the pending native take before replacing or releasing the engine";
    if (action == "configure")
        return configure (driver, in, rate, generation, factory);
    if (action == "activate")
    {
        if (! atEnd (in))
            return "unexpected activate data";
        return driver.activate() ? "" : "no unused prepared engine";
    }
    if (action == "stop")
    {
        if (! atEnd (in))
            return "unexpected stop data";
        driver.stop();
        return {};
    }
    if (action == "release")
    {
        if (! atEnd (in))
            return "unexpected release data";
        return driver.release() ? "" : "stop and await the prior callback before handoff";
    }
    if (action == "status" || action == "analysis_status")
        return atEnd (in) ? "" : "unexpected status data";
    if (action == "transport")
        return applyTransport (driver, in, session);
    return "native Studio engine is not available";
}

void writeNativeStudioStatus (std::ostream&, const NativeStudioDriver&, uint64_t, uint64_t, uint64_t, bool) {}
