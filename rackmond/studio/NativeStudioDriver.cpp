#include "rackmond/studio/NativeStudioDriver.h"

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

std::unique_ptr<NativeSendEffects> createNativeSendProcessors()
{
    return std::make_unique<NativeSendEffects>();
}

bool NativeStudioDriver::Session::latchFailure (int32_t code)
{
    int32_t expected = 0;
    return failure.compare_exchange_strong (expected, code);
}

int32_t NativeStudioDriver::process (const float* const*, int, uint64_t, float* const* outputs, int numOutputs,
                                     int frames, double, uint64_t, uint64_t, NativeStudioEngine::Recorder*)
{
    auto* session = attached.load (std::memory_order_acquire);
    if (session == nullptr && ! outputOwned.load (std::memory_order_acquire))
        return 0;
    // No Studio renderer is built into this engine: an attached session cannot render its block.
    if (session != nullptr)
        session->latchFailure (4);
    silence (outputs, numOutputs, frames);
    return 2;
}

std::string applyNativeStudioCommand (NativeStudioDriver&, const std::string& request, double, uint64_t,
                                      NativeStudioRecordingSession*,
                                      const std::function<std::unique_ptr<NativeSendEffects>()>&)
{
    std::istringstream in (request);
    std::string action;
    in >> action;
    if (std::find (std::begin (studioActions), std::end (studioActions), action) == std::end (studioActions))
        return "unknown native Studio action";
    return "native Studio engine is not available";
}

void writeNativeStudioStatus (std::ostream&, const NativeStudioDriver&, uint64_t, uint64_t, uint64_t, bool) {}

bool readNativeStudioTransport (std::istream& in, NativeTransport::Command& command)
{
    NativeTransport::Command c = command;
    int playing = 0, locate = 0, loop = 0, recording = 0;
    if (! (in >> c.revision >> playing >> locate >> c.position >> loop >> c.loopStart >> c.loopEnd >> c.tempo
           >> c.beatsPerBar >> c.beatUnit >> recording))
        return false;
    const auto flag = [] (int v, bool& out) {
        if (v != 0 && v != 1)
            return false;
        out = v == 1;
        return true;
    };
    if (! flag (playing, c.playing) || ! flag (locate, c.locate) || ! flag (loop, c.loop)
        || ! flag (recording, c.recording))
        return false;
    command = c;
    return true;
}

bool NativeStudioRecordingSession::begin (NativeStudioDriver& driver, std::vector<NativeStudioRecorder::Lane>,
                                          const NativeTransport::Command&)
{
    // A take needs an attached engine that renders; none is built in, so every take is refused.
    (void) driver;
    return false;
}

bool NativeStudioRecordingSession::poll (NativeStudioDriver&, std::vector<NativeStudioRecorder::Completed>&)
{
    return false;
}
