// A track's command lines (one per input line) as the engine's reader applies them, each followed by
// one short block rendered as the device would, from a test instrument that writes a constant so the
// built-in effects work on a signal. A track takes the inputs of a run of 256, as the engine keeps
// its track for all its lines (making, preparing and tearing one down costs far more than an input),
// and is then made anew: its making and teardown stay covered and no input meets a track older than
// that. No JUCE message loop exists, and JUCE drops what is posted without one: the words for the
// message thread (plug-ins, editors, recording, devices) end there.
// "broadcast" is left out: it would connect to a local port.
#include "rackmond/host/core/CommandFields.h"
#include "rackmond/host/protocol/TrackCommands.h"
#include "rackmond/host/tests/FakePlugin.h"
#include "rackmond/host/track/ServeState.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace
{
// Short blocks: the rendering after every line, not its length, is what reaches the stages.
constexpr int block = 32;
constexpr int inputsPerTrack = 256;

struct Track
{
    host_test::FakePlugin instrument;
    ServeState track;
    juce::AudioBuffer<float> buffer { 2, block };

    Track()
    {
        instrument.process = host_test::fillWith (0.5f, 2);
        track.renderer.instrument.store (&instrument);
        track.renderer.prepare (48000.0, block);
    }
    ~Track() { teardownTrack (track); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static std::unique_ptr<Track> fixture;
    static uint64_t inputs = 0;
    if (inputs++ % inputsPerTrack == 0)
    {
        fixture.reset();
        fixture = std::make_unique<Track>();
    }
    auto& track = fixture->track;
    std::string_view text (reinterpret_cast<const char*> (data), size);
    for (int lines = 0; ! text.empty() && lines < 64; ++lines)
    {
        const auto feed = text.find ('\n');
        const std::string line (text.substr (0, feed));
        text = feed == std::string_view::npos ? std::string_view() : text.substr (feed + 1);
        if (CommandFields (line).word() == "broadcast")
            continue;
        if (! handleCommand (track, line))
            break;
        fixture->buffer.clear();
        track.renderer.renderInto (fixture->buffer, -1);
    }
    return 0;
}
