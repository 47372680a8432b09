#pragma once
// Audio inserts: offline effect chains, one `rackmond audio-insert` worker each, spoken to in JSON lines.

#include "bridge/session/core/child_process.h"
#include "bridge/session/core/result.h"
#include "bridge/session/core/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace tovel_session_lib::audio_insert
{
/** Most inserts registered at a time, over all connections. */
inline constexpr std::size_t MAX_INSERTS = 32;
/** Most effects in one chain. */
inline constexpr std::size_t MAX_PLUGINS = 8;
/** Longest insert id, in bytes. */
inline constexpr std::size_t MAX_ID_BYTES = 256;
/** Longest plug-in state text, in bytes. */
inline constexpr std::size_t MAX_STATE_BYTES = 2'097'152;
/** The base64 length of one block of 2048 stereo float frames. */
inline constexpr std::size_t PCM_BLOCK_CHARS = 21'848;
/** Reply deadlines in seconds: the load, and every other request. */
inline constexpr std::uint64_t LOAD_TIMEOUT_SECONDS = 30;
inline constexpr std::uint64_t REQUEST_TIMEOUT_SECONDS = 3;

/** The reply channel from a worker's reader thread; shared by the thread and its Insert. */
struct ReplyChannel;

/** One running worker: its process, its stdin and the replies its reader thread delivers.
    Destroying it kills and reaps the worker without writing anything to it first. */
class Insert
{
public:
    /** Starts the engine in its audio-insert mode and the reader thread of its stdout. */
    static Result<std::shared_ptr<Insert>> start (const std::string& enginePath);

    ~Insert();
    Insert (const Insert&) = delete;
    Insert& operator= (const Insert&) = delete;

    /** Writes the message as one line and waits up to the seconds for the next reply; a missed
        deadline or a closed channel kills the worker, which stays dead. Callers hold `lock`. */
    Result<nlohmann::json> request (nlohmann::json message, std::uint64_t seconds);

    /** The worker's process id. */
    pid_t pid() const { return child.pid(); }

    /** Held for the whole of one request, so that requests to one insert take turns. */
    std::mutex lock;

private:
    Insert (process::Child started, std::shared_ptr<ReplyChannel> channel);

    process::Child child;
    std::shared_ptr<ReplyChannel> replies;
};

/** An insert's key: the owner connection id and the page's insert id. */
using Key = std::pair<std::uint64_t, std::string>;

namespace instances
{
    /** The registered inserts behind their lock. */
    struct Table
    {
        std::mutex lock;
        std::map<Key, std::shared_ptr<Insert>> map;
    };
    /** Every registered insert of the process. */
    extern Table INSTANCES;
} // namespace instances

/** Checks the page's load arguments, starts a worker, loads the chain and registers it under
    (owner, id), replacing an insert already there only once the new one has loaded. */
Result<nlohmann::json> load (const std::string& enginePath, std::uint64_t owner, std::string id, nlohmann::json args);

/** Checks a state, reset, editor or process message and forwards it to the registered insert. */
Result<nlohmann::json> request (std::uint64_t owner, const std::string& id, nlohmann::json message);

/** Removes the insert; its worker is killed and reaped once no request still holds it. */
void unload (std::uint64_t owner, const std::string& id);

/** Removes every insert of the connection, as unload does. */
void release (std::uint64_t owner);
} // namespace tovel_session_lib::audio_insert
