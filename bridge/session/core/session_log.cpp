/*
 * Passes each line to a replaceable sink, or to standard error while none is set. One mutex guards
 * the sink for all threads.
 */
#include "bridge/session/core/session_log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tovel_session_lib
{
namespace
{
    struct Sink
    {
        std::mutex lock;
        std::function<void (std::string_view)> write;
    };

    Sink& SINK()
    {
        // Never freed: reader threads may still log while the process exits.
        static Sink& sink = *new Sink;
        return sink;
    }
} // namespace

void set_log_sink (std::function<void (std::string_view)> sink)
{
    std::lock_guard<std::mutex> hold (SINK().lock);
    SINK().write = std::move (sink);
}

void session_log (std::string_view text)
{
    // Called as a copy outside the lock, so a sink may itself log without deadlock; a replaced
    // sink can still receive a line already under way.
    std::function<void (std::string_view)> write;
    {
        std::lock_guard<std::mutex> hold (SINK().lock);
        write = SINK().write;
    }
    if (write)
        write (text);
    else
        std::fprintf (stderr, "%.*s\n", static_cast<int> (text.size()), text.data());
}
} // namespace tovel_session_lib
