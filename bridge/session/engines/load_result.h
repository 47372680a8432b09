#pragma once
// What a track load hands back to the page.

#include <cstdint>
#include <string>

namespace tovel_session_lib::vst3_host
{
/** The instrument a track now hosts and what its engine can do. */
struct LoadResult
{
    /** The instrument's name as the engine reports it, or "(unknown)". */
    std::string plugin_name;
    /** The editor's size, 0 when not reported. */
    int32_t editor_width = 0;
    int32_t editor_height = 0;
    /** The rate the hosting engine runs at, in Hz. */
    double sample_rate = 0.0;
    /** Engine capabilities, passed to the page unchanged. */
    bool sched = false;
    bool sprint = false;
    bool stream2 = false;
    bool rec_at = false;

    bool operator== (const LoadResult&) const = default;
};
} // namespace tovel_session_lib::vst3_host
