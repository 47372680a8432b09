// A track's command lines (one per input line) as the engine's reader applies them, each followed by
// one block rendered as the device would, from a test instrument that writes a constant so the
// built-in effects work on a signal. No JUCE message loop exists, and JUCE drops what is posted
// without one: the words for the message thread (plug-ins, editors, recording, devices) end there.
// "broadcast" is left out: it would connect to a local port.
#include "rackmond/host/CommandFields.h"
#include "rackmond/host/ServeState.h"
#include "rackmond/host/TrackCommands.h"
#include "rackmond/host/tests/FakePlugin.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    constexpr int block = 256;
    host_test::FakePlugin instrument;
    instrument.process = host_test::fillWith (0.5f, 2);
    ServeState track;
    track.renderer.instrument.store (&instrument);
    track.renderer.prepare (48000.0, block);
    juce::AudioBuffer<float> buffer (2, block);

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
        buffer.clear();
        track.renderer.renderInto (buffer, -1);
    }
    teardownTrack (track);
    return 0;
}
