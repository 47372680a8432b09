// An engine's standard output as the session library reads it: split into lines, a per-track
// engine's ready line read for its values, and every line of the shared engine routed to its
// tracks' queues and the engine-wide reply slots, and what an effect change's report says it left
// out read as that change's error. A hosted plug-in may print anything there.
#include "bridge/session/core/line_reader.h"
#include "bridge/session/engines/engine_replies.h"
#include "bridge/session/engines/engine_transport.h"
#include "bridge/session/engines/per_track_engines.h"
#include "bridge/session/engines/ready_fields.h"
#include "bridge/session/engines/track_load.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

using namespace tovel_session_lib;
using namespace tovel_session_lib::vst3_host;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // A file in memory reads like the pipe, whole, then its end.
    UniqueFd output (::memfd_create ("engine-output", MFD_CLOEXEC));
    if (! output || ::write (output.get(), data, size) != static_cast<ssize_t> (size) || ::lseek (output.get(), 0, SEEK_SET) != 0)
        return 0;

    Routes routes;
    std::vector<TextReceiver> receivers;
    for (const char* id : { "t1", "t2" })
    {
        MultiTx tx;
        for (TextSender* sender : { &tx.loaded, &tx.state, &tx.effect_states, &tx.sched_stats, &tx.track_meters, &tx.editor,
                                    &tx.recording_started, &tx.recording_stopped })
        {
            auto [send, receive] = text_channel();
            *sender = std::move (send);
            receivers.push_back (std::move (receive));
        }
        tx.latency = std::make_shared<TrackLatency>();
        routes.tracks.emplace (id, std::move (tx));
    }

    process::LineReader reader (std::move (output));
    route_valid_lines (reader, [&routes] (std::string_view line) {
        const auto trimmed = trim_ascii (line);
        (void) parse_track_ready (trimmed);
        if (const auto rest = text_after (trimmed, "\"buffer_size\":"))
            (void) read_unsigned32 (leading_run (*rest, ""));
        route_multi_line (std::string (line), routes);
    });
    // What an effect change's report said it left out, as the error of that change reads it.
    for (const auto& [id, tx] : routes.tracks)
        (void) not_inserted_text (tx.latency->refused_after (0));
    return 0;
}
