// The audio-insert worker's requests (one per input line) as its reader hands them to the commands,
// on one chain that keeps its state from line to line as the worker's does. The reader thread is
// also the message thread here, so the message-thread steps run in place. A "load" opens only an
// existing .vst3 bundle that the input names, and none is in reach of a fuzzer's guesses.
#include "rackmond/host/insert/AudioInsertChain.h"
#include "rackmond/host/insert/AudioInsertCommands.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{
struct Worker
{
    AudioInsertChain chain;
    AudioInsertCommands commands { chain };
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static Worker worker;
    std::string_view text (reinterpret_cast<const char*> (data), size);
    while (! text.empty())
    {
        const auto feed = text.find ('\n');
        const auto reply = worker.commands.handle (std::string (text.substr (0, feed)));
        // Every request but "quit" is answered with one line of its own.
        if (reply && (! reply->starts_with ("insert {") || reply->find ('\n') != std::string::npos))
            std::abort();
        text = feed == std::string_view::npos ? std::string_view() : text.substr (feed + 1);
    }
    return 0;
}
