// The Studio command lines as the shared engine reads them after "studio_engine": a request id and
// then the action text, one line each. One driver takes every input, as the process keeps its
// engine for all its lines. A configure prepares a whole engine (tens to hundreds of megabytes of
// history and racks, far more than any other line costs), so engines are built sparingly: at most
// one configure of an input builds, and only while building has taken no more than a tenth of the
// time fuzzed so far; any other configure is read and then refused, as one is while an engine is
// attached or a device callback runs. A configure that builds first stops the attached engine,
// which it could not replace otherwise; an input without one goes on with the engine the inputs
// before it left. Once an engine is attached each line is followed by one short device block
// rendered on this thread, and a status line writes the status members. The text after each
// action word also goes through the transport reader.
#include "rackmond/studio/NativeSendEffects.h"
#include "rackmond/studio/NativeStudioCommands.h"
#include "rackmond/studio/NativeStudioRecordingSession.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr uint64_t generation = 1;
constexpr int block = 32;

using Clock = std::chrono::steady_clock;

struct Studio
{
    NativeStudioDriver driver;
    Clock::time_point started = Clock::now();
    Clock::duration building {};
    NativeStudioRecordingSession session;
    std::array<std::vector<float>, 2> out { std::vector<float> (block), std::vector<float> (block) };
    std::vector<float> in = std::vector<float> (block, 0.25f);
    uint64_t frame = 0;

    /** Building may take a tenth of the time fuzzed so far; the first build always goes. */
    bool mayBuild() const { return building.count() == 0 || building * 10 <= Clock::now() - started; }

    void runBlock()
    {
        float* outputs[2] = { out[0].data(), out[1].data() };
        const float* inputs[1] = { in.data() };
        (void) driver.process (inputs, 1, 1, outputs, 2, block, rate, generation, frame, nullptr);
        frame += block;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static Studio studio;
    bool configured = false;
    std::string_view text (reinterpret_cast<const char*> (data), size);
    for (int lines = 0; ! text.empty() && lines < 64; ++lines)
    {
        const auto feed = text.find ('\n');
        std::istringstream line (std::string (text.substr (0, feed)));
        text = feed == std::string_view::npos ? std::string_view() : text.substr (feed + 1);

        (void) readNativeStudioRequestId (line);
        std::string request;
        std::getline (line, request);
        std::istringstream fields (request);
        std::string action;
        fields >> action;
        const bool configure = action == "configure";
        const bool build = configure && ! configured && studio.mayBuild();
        if (build)
            studio.driver.stop();
        // A configure that may not build is refused as during a callback, after its text is read.
        if (configure && ! build)
            studio.driver.inCallback.fetch_add (1);
        const auto buildStart = Clock::now();
        const auto error = applyNativeStudioCommand (studio.driver, request, rate, generation, &studio.session,
                                                     createNativeSendProcessors);
        if (configure && ! build)
            studio.driver.inCallback.fetch_sub (1);
        if (build)
            studio.building += Clock::now() - buildStart;
        configured = configured || (build && error.empty());

        NativeTransport::Command command;
        (void) readNativeStudioTransport (fields, command);

        if (action == "status" || action == "analysis_status")
        {
            std::ostringstream reply;
            writeNativeStudioStatus (reply, studio.driver, generation, studio.frame, 9600,
                                     action == "analysis_status");
        }
        if (studio.driver.attached.load() != nullptr)
            studio.runBlock();
    }
    return 0;
}
