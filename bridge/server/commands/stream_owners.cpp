/*
 * Records which connection owns each stream and cleans up when a connection ends. The guard and
 * release functions work on one mutex-protected map, shared by all sessions. At the end of a
 * connection its keys are first taken out of the map, and then the matching engine streams are
 * shut down one by one.
 */
#include "bridge/server/commands/stream_owners.h"

#include "bridge/base/log.h"
#include "bridge/server/commands/folder_picker.h"
#include "bridge/session/engines/loopback_streams.h"
#include "bridge/session/engines/native_master.h"
#include "bridge/session/engines/track_commands.h"
#include "bridge/session/plugins/audio_insert.h"

#include <map>
#include <mutex>

namespace bridge::server
{
using tovel_session_lib::error;

namespace
{
/** Stream key to owner connection; a key that is absent is free. */
struct StreamOwners
{
    // Held for every access to owners, and only for the length of one map operation.
    std::mutex lock;
    std::map<std::string, std::uint64_t> owners;
};

// Never destroyed: a session may still end while the process exits.
StreamOwners& stream_owners()
{
    static StreamOwners& STREAM_OWNERS = *new StreamOwners;
    return STREAM_OWNERS;
}
} // namespace

Status guard_stream_owner (const std::string& key, std::uint64_t connection, bool claim)
{
    auto& streams = stream_owners();
    std::lock_guard<std::mutex> hold (streams.lock);
    // A free key and the caller's own key both pass; only another connection's key is refused.
    if (const auto it = streams.owners.find (key); it != streams.owners.end() && it->second != connection)
        return error ("not-owner: track " + key + " stream is owned by another tab");
    // Test and claim share one lock, so two connections cannot both win a free key. Claiming again
    // changes nothing.
    if (claim)
        streams.owners[key] = connection;
    return {};
}

void release_stream_owner (const std::string& key, std::uint64_t connection)
{
    auto& streams = stream_owners();
    std::lock_guard<std::mutex> hold (streams.lock);
    // A connection can free only its own key; anything else is silently left alone.
    if (const auto it = streams.owners.find (key); it != streams.owners.end() && it->second == connection)
        streams.owners.erase (it);
}

std::vector<std::string> take_streams_of (std::uint64_t connection)
{
    std::vector<std::string> taken;
    auto& streams = stream_owners();
    std::lock_guard<std::mutex> hold (streams.lock);
    for (auto it = streams.owners.begin(); it != streams.owners.end();)
    {
        if (it->second == connection)
        {
            taken.push_back (it->first);
            // erase invalidates the iterator, so the loop goes on from the one it returns.
            it = streams.owners.erase (it);
        }
        else
            ++it;
    }
    return taken;
}

void release_all_streams_for (std::uint64_t connection)
{
    namespace vh = tovel_session_lib::vst3_host;
    tovel_session_lib::audio_insert::release (connection);
    // The keys are free before the engines hear of it, so no engine call runs under the map's lock.
    for (const std::string& key : take_streams_of (connection))
    {
        // The two reserved keys are sorted out first; whatever remains is a track id.
        if (key == NATIVE_MASTER_STREAM)
        {
            vh::master_stop();
            vh::master_gain (1.0, 0.0);
            base::log_line ("[bridge] released native master (owner connection ended)");
            continue;
        }
        if (key == MASTER_BROADCAST_STREAM)
            vh::master_broadcast_disable();
        else
        {
            (void) vh::disable_broadcast (key);
            (void) vh::set_monitor (key, true);
        }
        base::log_peer_line ("[bridge] released routed stream for " + base::quote (key) + " (owner connection ended)");
    }
}

// Covers everything tied to the connection: audio inserts, streams, then its folder pick.
void release_connection (std::uint64_t connection)
{
    release_all_streams_for (connection);
    clear_folder_pick_for (connection);
}
} // namespace bridge::server
