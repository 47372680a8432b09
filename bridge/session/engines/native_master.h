#pragma once
// The bridge side of the shared engine's native master: the master-input connection the engine
// opens to the bridge, the record of who owns the audible device output, and the engine-wide
// setting lines for master gain, limiter, position mapping, recording and the two send buses.

#include "bridge/session/core/result.h"
#include "bridge/session/core/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tovel_session_lib::audible_output
{
/** Who owns the audible device output: 0 none, 1 the native master, 2 a legacy VST2 host. */
extern std::atomic<uint8_t> AUDIBLE_OWNER;
/** A legacy VST2 host holds the device open; nothing in this system sets it. */
extern std::atomic<bool> LEGACY_DEVICE_OPEN;

inline constexpr uint8_t OWNER_NONE = 0;
inline constexpr uint8_t OWNER_NATIVE_MASTER = 1;
inline constexpr uint8_t OWNER_LEGACY_VST2 = 2;

/** "none", "native-master", "legacy-vst2", or "invalid" for any other value. */
std::string_view owner_name (uint8_t owner);
} // namespace tovel_session_lib::audible_output

namespace tovel_session_lib::vst3_host
{
/** One accepted master-input connection; the socket closes once nobody holds it. */
struct MasterConnection
{
    UniqueFd socket;
    /** The shared engine process that opened it. */
    pid_t engine = -1;
};

/** The lock and slot of the master-input connection; empty when none. */
struct MasterConnSlot
{
    std::mutex lock;
    std::shared_ptr<MasterConnection> connection;
};

/** The master-input connection the engine opened to the bridge. */
extern MasterConnSlot& MASTER_CONN;
/** Master start/stop generation: each start that opens a listener and each stop adds 1. */
extern std::atomic<uint64_t> MASTER_GEN;
/** The native master took the audible ownership and `master_stop` must give it back. */
extern std::atomic<bool> NATIVE_AUDIBLE_ACQUIRED;

/** How long the engine has to connect after `master_start` announced the port. */
inline constexpr int MASTER_ACCEPT_WAIT_MS = 3000;
/** A send to the engine that makes no progress for this long drops the connection. */
inline constexpr int MASTER_SEND_TIMEOUT_MS = 2000;

/** Makes sure a shared engine runs, listens on a loopback port and tells the engine to connect;
    returns without waiting for the connection. `take` asks for the audible ownership. */
Status master_start (const std::string& exe, std::optional<intptr_t> parent_hwnd, double rate, bool take);

/** Queues a copy of the bytes for the writer thread; fails when no connection is held. */
Status master_push (std::string_view bytes);

/** Ends the master input: a pending listener gives up, the connection closes, ownership returns. */
void master_stop();

/** Stops every engine's transport, the master input, and sounds "panic" on every loaded track. */
void silence_all();

/** Takes the audible ownership and turns the master on: true when this call took it, false when
    the native master already held it. */
Result<bool> master_promote();

/** Sets the master mode without touching the ownership; mode 1 is refused (use master_promote). */
Status master_mode (uint8_t mode);

/** The ownership record as compact JSON. */
std::string output_owner_state();

/** "master_gain": gain clamped into 0..1, ramp into 0..5000 ms. */
void master_gain (double gain, double ramp_ms);
/** "master_limit": threshold, release and algorithm, unchanged. */
void master_limit (double threshold, double release, int64_t algorithm);
/** "master_map": the position, or "off" without one. */
void master_map (std::optional<int64_t> position);
/** "master_offset": the frames, at least 0. */
void master_offset (int64_t frames);
/** "master_record", answered once the engine has made the file: refused, with nothing written,
    when the path holds a line break; an error when no shared engine runs to receive it, or with
    the engine's sentence when it made no file. */
Status master_record (const std::string& path);
/** "master_record_arm": answered and refused as master_record. */
Status master_record_arm (int64_t start_frame, int64_t end_frame, const std::string& path);
/** "master_record_stop", answered once the file is closed: an error when no shared engine runs to
    receive it, or with the engine's sentence when writing stopped early (and the frames the file
    keeps). */
Status master_record_stop();
/** "bus_verb_set": the four values, unchanged. */
void bus_verb_set (double size, double decay, double damping, double width);
/** "bus_delay_set": the three values, unchanged. */
void bus_delay_set (double time, double feedback, double lowpass);
} // namespace tovel_session_lib::vst3_host
