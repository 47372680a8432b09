/*
 * Feeds the bridge's master stream to the shared engine and arbitrates who owns the audible
 * output. Starting claims the ownership if asked, makes sure the engine runs, opens a loopback
 * listener and announces its port; a detached thread then stores the engine's connection in
 * MASTER_CONN. Pushed chunks pass through a queue to a single writer thread, which sends them on
 * that connection. Stops, and starts that need a new connection, raise MASTER_GEN, which makes
 * older accept threads give up. The remaining calls turn output, recording and bus settings into
 * command lines for the shared engine.
 */
#include "bridge/session/engines/native_master.h"

#include "bridge/session/engines/engine_numbers.h"
#include "bridge/session/engines/engine_peer.h"
#include "bridge/session/engines/engine_queries.h"
#include "bridge/session/engines/engine_replies.h"
#include "bridge/session/engines/engine_transport.h"
#include "bridge/session/core/file_io.h"
#include "bridge/session/engines/recording_replies.h"
#include "bridge/session/core/text.h"
#include "bridge/session/engines/shared_engine.h"
#include "bridge/session/core/thread_name.h"
#include "bridge/session/engines/track_queries.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <vector>

namespace tovel_session_lib::audible_output
{
// Claimed and given back here by compare-and-swap, so of two different owners claiming at once
// only one succeeds.
std::atomic<uint8_t> AUDIBLE_OWNER { OWNER_NONE };
// Read here for the state report alone; claiming the ownership does not look at it.
std::atomic<bool> LEGACY_DEVICE_OPEN { false };

std::string_view owner_name (uint8_t owner)
{
    switch (owner)
    {
        case OWNER_NONE: return "none";
        case OWNER_NATIVE_MASTER: return "native-master";
        case OWNER_LEGACY_VST2: return "legacy-vst2";
        // An unknown value still gets a text, so error messages and the state report stay
        // readable.
        default: return "invalid";
    }
}
} // namespace tovel_session_lib::audible_output

namespace tovel_session_lib::vst3_host
{
// Never freed: the accept and writer threads may still reach them while the process exits.
MasterConnSlot& MASTER_CONN = *new MasterConnSlot;
// Numbers the starts and stops; an accept thread goes on only while this still equals the number
// it was given.
std::atomic<uint64_t> MASTER_GEN { 0 };
// Tells master_stop that there is an ownership to give back; it is exchanged with false there, so
// two stops at once give it back only once.
std::atomic<bool> NATIVE_AUDIBLE_ACQUIRED { false };

namespace
{
    namespace ao = audible_output;

    // The chunks master_push hands to the writer thread, created with that thread.
    struct MasterQueue
    {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<std::string> chunks;
        // Set by the first push before the thread is tried and never cleared, so a failed thread
        // start is not tried again.
        bool started = false;
        // True once the writer thread runs. While it is false pushes are refused, as nobody would
        // empty the queue.
        bool receiver = false;
    };
    MasterQueue& MASTER_TX = *new MasterQueue;

    enum class Taken
    {
        ByThisCall,
        AlreadyNative,
        ByOther
    };

    // 0 -> 1; the owner seen is left in `owner` when the swap did not happen.
    Taken take_ownership (uint8_t& owner)
    {
        // The swap expects no owner. When it fails, compare_exchange_strong writes the owner it
        // found into `owner`, so OWNER_LEGACY_VST2 there gives ByOther and lets the caller name it
        // in the error.
        owner = ao::OWNER_NONE;
        if (ao::AUDIBLE_OWNER.compare_exchange_strong (owner, ao::OWNER_NATIVE_MASTER))
            return Taken::ByThisCall;
        return owner == ao::OWNER_NATIVE_MASTER ? Taken::AlreadyNative : Taken::ByOther;
    }

    void give_back_ownership()
    {
        // Swaps only from native-master to none, so a call that comes after another owner has
        // taken over changes nothing.
        uint8_t expected = ao::OWNER_NATIVE_MASTER;
        (void) ao::AUDIBLE_OWNER.compare_exchange_strong (expected, ao::OWNER_NONE);
    }

    std::string owned_elsewhere (uint8_t owner)
    {
        return std::string (ao::owner_name (owner)) + " already owns the audible native output; stop it before starting native-master";
    }

    bool has_line_break (const std::string& text) { return text.find_first_of ("\r\n") != std::string::npos; }
    // The track commands' text for the same refusal.
    constexpr const char* LINE_BREAK_REFUSED = "invalid control character in vst3 command";

    // Closing a connection the writer thread may still be writing to: the shut-down ends that write
    // at once; the descriptor closes when the writer lets go of it.
    void drop_connection (const std::shared_ptr<MasterConnection>& connection)
    {
        if (connection && connection->socket)
            ::shutdown (connection->socket.get(), SHUT_RDWR);
    }

    pid_t shared_engine_pid()
    {
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        return MULTI_PROC.engine ? MULTI_PROC.engine->child.pid() : -1;
    }

    void prepare_connection (int fd)
    {
        // The writer thread needs sends that wait for room; with O_NONBLOCK a full socket buffer
        // would fail the send at once instead of slowing it down.
        const int flags = ::fcntl (fd, F_GETFL);
        if (flags >= 0)
            (void) ::fcntl (fd, F_SETFL, flags & ~O_NONBLOCK);
        // Small chunks leave at once instead of being held back to be merged with later ones.
        const int on = 1;
        (void) ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A hung engine must not hold the writer thread for ever: a send without progress fails.
        (void) set_socket_timeout (fd, SO_SNDTIMEO, std::chrono::milliseconds (MASTER_SEND_TIMEOUT_MS));
    }

    // True once the engine's own connection is stored in MASTER_CONN for this generation.
    bool accept_engine_connection (int listener, uint64_t generation)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (MASTER_ACCEPT_WAIT_MS);
        // A stop or a newer start changes MASTER_GEN, which ends an idle wait within about one 20
        // ms poll.
        while (MASTER_GEN.load() == generation)
        {
            UniqueFd accepted (::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (! accepted)
            {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return false;
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
                continue;
            }
            // Any local process can connect to the announced port: only the engine's own
            // connection may feed the device output.
            const pid_t engine = shared_engine_pid();
            if (! peer_is_process (accepted.get(), engine))
                continue;
            prepare_connection (accepted.get());
            auto connection = std::make_shared<MasterConnection>();
            connection->socket = std::move (accepted);
            // Kept beside the socket so that a later master_start can tell whether the connection
            // belongs to the engine now running.
            connection->engine = engine;
            std::shared_ptr<MasterConnection> previous;
            {
                std::lock_guard<std::mutex> hold (MASTER_CONN.lock);
                // Checked again under the lock. master_stop raises MASTER_GEN before it takes this
                // lock, so a stop in between is either seen here or finds the connection already
                // stored and drops it.
                if (MASTER_GEN.load() != generation)
                    return false;
                previous = std::exchange (MASTER_CONN.connection, std::move (connection));
            }
            // A writer still sending on the replaced connection is woken by the shut-down, finds
            // the new one in the slot and leaves it there.
            drop_connection (previous);
            return true;
        }
        return false;
    }

    void run_accept (UniqueFd listener, uint64_t generation, bool took)
    {
        set_thread_name ("vst3-master-accept");
        // Ownership goes back only if this start took it and nothing has come since: a thread of
        // generation 3 that times out while MASTER_GEN is 4 leaves the ownership alone.
        if (! accept_engine_connection (listener.get(), generation) && took && MASTER_GEN.load() == generation)
        {
            const std::string line = "[vst3] native master startup gen " + std::to_string (generation)
                                     + " produced no browser-input connection (accept timed out, errored or was cancelled)"
                                       " - audible ownership released\n";
            (void) write_all (2, line);
            // Cleared so that a later master_stop does not give back an ownership this start no
            // longer has.
            NATIVE_AUDIBLE_ACQUIRED.store (false);
            give_back_ownership();
        }
    }

    void run_writer()
    {
        set_thread_name ("vst3-master-write");
        for (;;)
        {
            std::string chunk;
            {
                std::unique_lock<std::mutex> hold (MASTER_TX.lock);
                // The predicate covers chunks queued before this thread began to wait, whose
                // signal it missed, as well as spurious wake-ups.
                MASTER_TX.ready.wait (hold, [] { return ! MASTER_TX.chunks.empty(); });
                chunk = std::move (MASTER_TX.chunks.front());
                MASTER_TX.chunks.pop_front();
            }
            // The lock is held only to find the connection, never during the write, so a stalled
            // engine cannot stall master_push or master_stop.
            std::shared_ptr<MasterConnection> connection;
            {
                std::lock_guard<std::mutex> hold (MASTER_CONN.lock);
                // The copy shares ownership, so the descriptor cannot be closed and its number
                // reused in the middle of the write.
                connection = MASTER_CONN.connection;
            }
            // A chunk taken while no connection is stored is dropped, so the queue drains after a
            // stop instead of waiting for the next start.
            if (! connection)
                continue;
            if (! write_all (connection->socket.get(), chunk))
            {
                {
                    std::lock_guard<std::mutex> hold (MASTER_CONN.lock);
                    // Only the connection that failed is removed; the accept thread may have
                    // stored a new one during the write.
                    if (MASTER_CONN.connection == connection)
                        MASTER_CONN.connection.reset();
                }
                drop_connection (connection);
            }
        }
    }

    struct Listener
    {
        UniqueFd socket;
        uint16_t port = 0;
    };

    Result<Listener> open_listener()
    {
        Listener listener;
        listener.socket.reset (::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (! listener.socket)
            return error (os_error_text (errno));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // The system picks a free port, and getsockname reads it back below for the "master_input"
        // line.
        address.sin_port = 0;
        if (::bind (listener.socket.get(), reinterpret_cast<sockaddr*> (&address), sizeof address) != 0
            || ::listen (listener.socket.get(), 16) != 0)
            return error (os_error_text (errno));
        socklen_t size = sizeof address;
        if (::getsockname (listener.socket.get(), reinterpret_cast<sockaddr*> (&address), &size) != 0)
            return error (os_error_text (errno));
        listener.port = ntohs (address.sin_port);
        const int flags = ::fcntl (listener.socket.get(), F_GETFL);
        // The accept loop must be able to look at the generation and the deadline between
        // attempts.
        if (flags < 0 || ::fcntl (listener.socket.get(), F_SETFL, flags | O_NONBLOCK) != 0)
            return error (os_error_text (errno));
        return listener;
    }
} // namespace

Status master_start (const std::string& exe, std::optional<intptr_t> parent_hwnd, double rate, bool take)
{
    // Remembers whether this very call made the claim. If native-master was the owner already, a
    // failure below must not take the ownership away from the earlier start.
    bool took = false;
    if (take)
    {
        uint8_t owner = 0;
        // Claimed before anything is started, so a refusal leaves the engine and the connections
        // as they were.
        const Taken taken = take_ownership (owner);
        if (taken == Taken::ByOther)
            return error (owned_elsewhere (owner));
        took = taken == Taken::ByThisCall;
    }
    const auto fail = [took] (std::string text) {
        if (took)
            give_back_ownership();
        return error (std::move (text));
    };

    if (auto started = ensure_multi (exe, parent_hwnd, rate); ! started)
        return fail (started.error());
    {
        std::lock_guard<std::mutex> hold (MULTI_PROC.lock);
        // A difference of up to 1 Hz passes: 44100 against 44100.5 is accepted, 44100 against
        // 48000 is not. A rate of 0 or less skips the comparison.
        if (MULTI_PROC.engine && rate > 0.0 && std::abs (MULTI_PROC.engine->sample_rate - rate) > 1.0)
            return fail ("sample-rate mismatch: engine " + engine_number (rate) + " vs daemon device "
                         + engine_number (MULTI_PROC.engine->sample_rate));
    }
    // A connection of an engine that has died and been replaced leads nowhere: it goes, and the
    // new engine is asked to connect.
    const pid_t engine = shared_engine_pid();
    std::shared_ptr<MasterConnection> stale;
    {
        std::lock_guard<std::mutex> hold (MASTER_CONN.lock);
        // The running engine is still connected, so no listener is needed; a new claim is only
        // noted for master_stop to give back.
        if (MASTER_CONN.connection && MASTER_CONN.connection->engine == engine)
        {
            if (took)
                NATIVE_AUDIBLE_ACQUIRED.store (true);
            return {};
        }
        stale = std::move (MASTER_CONN.connection);
        MASTER_CONN.connection.reset();
    }
    drop_connection (stale);

    // fetch_add returns the old number: from 7 this start gets 8, and an accept thread still
    // waiting with 7 gives up.
    const uint64_t generation = MASTER_GEN.fetch_add (1) + 1;
    auto listener = open_listener();
    if (! listener)
        return fail (listener.error());
    // Set before the accept thread starts, because that thread clears it when no connection comes;
    // set afterwards, it could stay true with the ownership already released.
    if (took)
        NATIVE_AUDIBLE_ACQUIRED.store (true);
    const uint16_t port = listener->port;
    try
    {
        std::thread (run_accept, std::move (listener->socket), generation, took).detach();
    }
    catch (const std::system_error&)
    {
        return fail ("could not start the master accept thread");
    }
    // Written last, when the port is already listening, so the engine can connect at once. Success
    // does not mean connected: until the accept thread has stored the connection, master_push
    // answers "master stream not connected".
    multi_global_write ("master_input " + std::to_string (port));
    return {};
}

Status master_push (std::string_view bytes)
{
    {
        // This speaks only for the moment of the call, as the writer looks the connection up again
        // for each chunk. The two locks are taken one after the other, never nested, here and in
        // the writer.
        std::lock_guard<std::mutex> hold (MASTER_CONN.lock);
        if (! MASTER_CONN.connection)
            return error ("master stream not connected");
    }
    {
        std::lock_guard<std::mutex> hold (MASTER_TX.lock);
        if (! MASTER_TX.started)
        {
            MASTER_TX.started = true;
            try
            {
                std::thread (run_writer).detach();
                MASTER_TX.receiver = true;
            }
            catch (const std::system_error&)
            {
            }
        }
        if (! MASTER_TX.receiver)
            return error ("sending on a disconnected channel");
        // Copies the bytes, so the caller may reuse its buffer on return. Success means queued,
        // not sent; a later write failure shows up only as a missing connection on a following
        // push.
        MASTER_TX.chunks.emplace_back (bytes);
    }
    MASTER_TX.ready.notify_one();
    return {};
}

void master_stop()
{
    // Moved on first, so an accept thread about to store its connection gives up instead of
    // bringing the stream back after the slot is emptied.
    MASTER_GEN.fetch_add (1);
    multi_global_write ("master 0");
    multi_global_write ("master_input 0");
    std::shared_ptr<MasterConnection> connection;
    {
        std::lock_guard<std::mutex> hold (MASTER_CONN.lock);
        connection = std::move (MASTER_CONN.connection);
        MASTER_CONN.connection.reset();
    }
    drop_connection (connection);
    // Comes last, so another owner can claim the output only after the stop lines have been issued
    // and the connection has been shut down.
    if (NATIVE_AUDIBLE_ACQUIRED.exchange (false))
        give_back_ownership();
}

void silence_all()
{
    broadcast ("transport stop");
    master_stop();
    // Results are ignored, so a track whose engine cannot be reached does not keep the others from
    // getting their "panic".
    for (const std::string& id : loaded_ids())
        (void) send (id, "panic");
}

Result<bool> master_promote()
{
    uint8_t owner = 0;
    const Taken taken = take_ownership (owner);
    if (taken == Taken::ByOther)
        return error (owned_elsewhere (owner));
    multi_global_write ("master 1");
    NATIVE_AUDIBLE_ACQUIRED.store (true);
    // True tells the caller that this call made the claim, false that native-master had it before;
    // "master 1" goes out in both cases, but never when another owner is found.
    return taken == Taken::ByThisCall;
}

Status master_mode (uint8_t mode)
{
    // Mode 1 would make the engine audible without a claim on the ownership, so it has to go
    // through master_promote. Of the other values only 2 is passed on; a 7, for instance, becomes
    // "master 0".
    if (mode == 1)
        return error ("use master_promote to become audible");
    multi_global_write (mode == 2 ? "master 2" : "master 0");
    return {};
}

std::string output_owner_state()
{
    // The JSON is put together by hand, which works because the owner names are fixed words with
    // nothing to escape. The flags are read one after another, not as one snapshot.
    const auto flag = [] (bool value) { return value ? "true" : "false"; };
    return std::string ("{\"audibleOwner\":\"") + std::string (ao::owner_name (ao::AUDIBLE_OWNER.load()))
           + "\",\"arbitrated\":true,\"daemonDeviceOpen\":" + flag (DAEMON_DEVICE_OPEN.load())
           + ",\"legacyDeviceOpen\":" + flag (ao::LEGACY_DEVICE_OPEN.load()) + ",\"deviceHandlesArbitrated\":false}";
}

void master_gain (double gain, double ramp_ms)
{
    // Out-of-range values are pulled to the nearest limit: a gain of 1.5 is sent as 1, a ramp of
    // 8000 ms as 5000.
    multi_global_write ("master_gain " + engine_number (std::clamp (gain, 0.0, 1.0)) + " "
                        + engine_number (std::clamp (ramp_ms, 0.0, 5000.0)));
}

void master_limit (double threshold, double release, int64_t algorithm)
{
    multi_global_write ("master_limit " + engine_number (threshold) + " " + engine_number (release) + " "
                        + engine_number (algorithm));
}

void master_map (std::optional<int64_t> position)
{
    // No position sends the word "off", which keeps it distinct from position 0.
    multi_global_write (position ? "master_map " + engine_number (*position) : std::string ("master_map off"));
}

// A negative offset is sent as 0, so -480 has the same effect as 0.
void master_offset (int64_t frames) { multi_global_write ("master_offset " + engine_number (std::max<int64_t> (frames, 0))); }

namespace
{
    Status master_recording_request (ReplySlot& slot, const std::string& line, std::chrono::seconds wait, const char* what)
    {
        // Two things can fail: no reply may come within `wait`, which returns here, or the reply
        // itself is turned into the outcome by recording_status.
        const auto reply = engine_wide_request (slot, line, wait, what);
        if (! reply)
            return error (reply.error());
        return recording_status (*reply);
    }
} // namespace

Status master_record (const std::string& path)
{
    // The path goes into the line as it is, so a line break in it would end the command early and
    // turn the rest into a second one.
    if (has_line_break (path))
        return error (LINE_BREAK_REFUSED);
    return master_recording_request (MASTER_RECORD_STARTED, "master_record " + path, RECORDING_START_WAIT,
                                     "the master recording to start");
}

Status master_record_arm (int64_t start_frame, int64_t end_frame, const std::string& path)
{
    // The path stands last, behind the two frame numbers, so spaces in it cannot shift them.
    if (has_line_break (path))
        return error (LINE_BREAK_REFUSED);
    return master_recording_request (MASTER_RECORD_STARTED,
                                     "master_record_arm " + engine_number (start_frame) + " " + engine_number (end_frame) + " " + path,
                                     RECORDING_START_WAIT, "the master recording to start");
}

Status master_record_stop()
{
    // The stop waits on a reply slot of its own, so a late answer to a start is not taken for the
    // end of the recording.
    return master_recording_request (MASTER_RECORD_STOPPED, "master_record_stop", RECORDING_STOP_WAIT, "the master recording to end");
}

void bus_verb_set (double size, double decay, double damping, double width)
{
    // The values go out as given, unlike the clamped master gain, and their order is part of the
    // command.
    multi_global_write ("bus_verb_set " + engine_number (size) + " " + engine_number (decay) + " " + engine_number (damping)
                        + " " + engine_number (width));
}

void bus_delay_set (double time, double feedback, double lowpass)
{
    multi_global_write ("bus_delay_set " + engine_number (time) + " " + engine_number (feedback) + " "
                        + engine_number (lowpass));
}
} // namespace tovel_session_lib::vst3_host
