/*
 * Runs effect chains in worker processes and exchanges JSON messages with them over pipes. load
 * checks the arguments, starts a worker, waits for its load reply and only then puts it in
 * INSTANCES; request looks an insert up there and forwards a message. A detached thread per worker
 * turns stdout lines into queued replies, which Insert::request takes in order. The table lock
 * guards the map and is dropped before a request waits, while each insert's own lock covers one
 * write and its reply.
 */
#include "bridge/session/plugins/audio_insert.h"

#include "bridge/session/core/json_reader.h"
#include "bridge/session/core/line_reader.h"
#include "bridge/session/core/session_log.h"
#include "bridge/session/core/text.h"
#include "bridge/session/plugins/plugin_path_checks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tovel_session_lib::audio_insert
{
namespace instances
{
    Table INSTANCES;
}

using instances::INSTANCES;
using nlohmann::json;

static const char* const NOT_RESPONDING = "Audio insert stopped responding. Reload the plugin to reconnect.";

/** An unbounded queue of replies; closed when the reader ends, abandoned when the Insert goes. */
struct ReplyChannel
{
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<json> values;
    bool closed = false;    // the reader thread has ended
    bool abandoned = false; // the Insert is gone

    /** False once nobody will receive. */
    bool send (json value)
    {
        // The destructor sets abandoned under this same lock, so nothing is queued once it is set.
        std::lock_guard guard (lock);
        if (abandoned)
            return false;
        values.push_back (std::move (value));
        arrived.notify_one();
        return true;
    }

    // Wakes a waiting receiver at once instead of leaving it to its deadline. Replies queued
    // before the close can still be received.
    void close()
    {
        std::lock_guard guard (lock);
        closed = true;
        arrived.notify_all();
    }

    /** The next value, or nothing at the deadline or once the channel has closed and emptied. */
    std::optional<json> receive (std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock guard (lock);
        // The predicate is tested before any waiting, so a reply already queued is returned even
        // when the deadline has passed.
        arrived.wait_until (guard, deadline, [this] { return ! values.empty() || closed; });
        if (values.empty())
            return std::nullopt;
        json value = std::move (values.front());
        values.pop_front();
        return value;
    }
};

// Owns the worker's stdout; holds nothing of the Insert but the channel, so it may outlive it.
static void read_replies (process::LineReader reader, std::shared_ptr<ReplyChannel> channel)
{
    static constexpr std::string_view PREFIX = "insert ";
    for (;;)
    {
        auto read = reader.read_line();
        if (read.status == process::LineReader::Status::Overlong)
        {
            // A reply too long to keep answers the request waiting for it, as an error.
            session_log ("warning: a line of more than 128 MiB from an audio insert worker was discarded");
            if (! channel->send (json { { "error", "Audio insert reply of more than 128 MiB discarded" } }))
                break;
            continue;
        }
        if (read.status != process::LineReader::Status::Line)
            break;
        std::string& line = read.line;
        if (! line.empty() && line.back() == '\r')
            line.pop_back();
        // Text that is not UTF-8 ends the reader; the channel closes, and a request that then
        // finds it empty kills the worker.
        if (! is_valid_utf8 (line))
            break;
        // Other output on stdout is skipped: `insert {"ok":true}` yields `{"ok":true}`, while a
        // line without the prefix leaves the request waiting.
        if (line.size() < PREFIX.size() || line.compare (0, PREFIX.size(), PREFIX) != 0)
            continue;
        auto value = json_reader::read_json (std::string_view (line).substr (PREFIX.size()));
        if (! value.ok())
            continue;
        if (! channel->send (std::move (*value)))
            break;
    }
    channel->close();
}

Insert::Insert (process::Child started, std::shared_ptr<ReplyChannel> channel)
    : child (std::move (started)), replies (std::move (channel))
{
}

Insert::~Insert()
{
    {
        std::lock_guard guard (replies->lock);
        // From here on the reader's next send returns false and ends its loop; the channel itself
        // lives until both sides have dropped it.
        replies->abandoned = true;
    }
    child.close_stdin();
    (void) child.kill_and_reap();
}

Result<std::shared_ptr<Insert>> Insert::start (const std::string& enginePath)
{
    auto spawned = process::Child::spawn ({ { enginePath, "audio-insert" },
                                            process::Stdio::Pipe,
                                            process::Stdio::Pipe,
                                            process::Stdio::Null,
                                            true });
    if (! spawned)
        return error (spawned.error());
    process::Child child = std::move (spawned.value());
    if (! child.stdin_pipe().valid())
        return error ("Missing insert stdin");
    if (! child.stdout_pipe().valid())
        return error ("Missing insert stdout");
    const int inFd = child.stdin_pipe().get();
    // Adds O_NONBLOCK to the flags already set. write_all depends on it, since a blocking write to
    // a full pipe would not return at the deadline.
    if (const int flags = ::fcntl (inFd, F_GETFL); flags < 0 || ::fcntl (inFd, F_SETFL, flags | O_NONBLOCK) != 0)
        return error (os_error_text (errno));

    auto channel = std::make_shared<ReplyChannel>();
    process::LineReader reader (std::move (child.stdout_pipe()), child.open_pidfd());
    try
    {
        std::thread (read_replies, std::move (reader), channel).detach();
    }
    catch (const std::system_error& e)
    {
        // The child is killed and reaped as it goes out of scope.
        return error (std::string ("could not start the audio insert reader: ") + e.what());
    }
    // make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<Insert> (new Insert (std::move (child), std::move (channel)));
}

// Every byte or the first error; a worker that has gone gives the broken-pipe error (SIGPIPE is
// ignored). The pipe is non-blocking, so a worker that stops reading cannot hold the caller past
// the deadline: that ends as a missed deadline.
static Status write_all (int fd, const std::string& bytes, std::chrono::steady_clock::time_point deadline,
                         bool& timedOut)
{
    // Counts the bytes the pipe has taken, so a short write goes on from there: after 65536 of
    // 100000 bytes the next call offers the other 34464.
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write (fd, bytes.data() + done, bytes.size() - done);
        if (n >= 0)
        {
            done += static_cast<std::size_t> (n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return error (os_error_text (errno));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            timedOut = true;
            return error (NOT_RESPONDING);
        }
        // Waits at most a second at a time for room. The result is not needed, because the loop
        // writes again and checks the deadline whenever the pipe is still full.
        pollfd p { fd, POLLOUT, 0 };
        (void) ::poll (&p, 1, static_cast<int> (std::min<long long> (left.count(), 1000)));
    }
    return {};
}

Result<json> Insert::request (json message, std::uint64_t seconds)
{
    // One deadline covers both halves: with 3 seconds, a write that takes 1 leaves 2 for the
    // reply. Time the caller spent waiting for `lock` does not count.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (seconds);
    // dump escapes line feeds inside strings, so the only one in the text is the terminator;
    // invalid UTF-8 is replaced instead of throwing.
    const std::string line = message.dump (-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (! child.stdin_pipe().valid())
        return error (os_error_text (EPIPE));
    bool timedOut = false;
    if (auto written = write_all (child.stdin_pipe().get(), line, deadline, timedOut); ! written)
    {
        // Part of the line may already be in the pipe, and a further message would run on from it,
        // so the worker is not kept.
        if (timedOut)
            child.kill (SIGKILL);
        return error (written.error());
    }

    auto reply = replies->receive (deadline);
    if (! reply)
    {
        // Replies are matched to requests by order alone, so one that came late could pass for the
        // answer to the next request.
        child.kill (SIGKILL);
        return error (NOT_RESPONDING);
    }
    // An object with a string under "error" becomes a failed Result; other replies are handed back
    // as they came.
    if (reply->is_object())
        if (auto found = reply->find ("error"); found != reply->end() && found->is_string())
            return error (found->get<std::string>());
    return std::move (*reply);
}

Result<json> load (const std::string& enginePath, std::uint64_t owner, std::string id, json args)
{
    if (id.empty() || id.size() > MAX_ID_BYTES)
        return error ("Invalid insert id");

    const bool isObject = args.is_object();
    // The comparisons below are negated so that NaN fails them too; 8000 and 192000 themselves are
    // accepted.
    const auto rate = isObject ? args.find ("sampleRate") : args.end();
    if (! isObject || rate == args.end() || ! rate->is_number() || ! (rate->get<double>() >= 8000.0)
        || ! (rate->get<double>() <= 192000.0))
        return error ("Invalid sample rate");

    auto plugins = args.find ("plugins");
    if (plugins == args.end() || ! plugins->is_array())
        return error ("Missing plugins");
    if (plugins->empty() || plugins->size() > MAX_PLUGINS)
        return error ("An audio lane supports up to eight VST3 effects");
    for (auto& plugin : *plugins)
    {
        auto path = plugin.is_object() ? plugin.find ("path") : plugin.end();
        if (! plugin.is_object() || path == plugin.end() || ! path->is_string())
            return error ("Missing plugin path");
        // The path in args is replaced by its checked form, so the worker is sent what the check
        // returned and not the page's text.
        auto checked = validate_plugin_path (path->get<std::string>());
        if (! checked)
            return error (checked.error());
        *path = lossy_utf8 (checked->native());
        if (auto state = plugin.find ("state"); state != plugin.end() && state->is_string()
                                                && state->get_ref<const std::string&>().size() > MAX_STATE_BYTES)
            return error ("Plugin state is too large");
    }

    Key key { owner, std::move (id) };
    // Needs the table lock held. With 32 inserts registered a new key is refused, but a key
    // already there passes, since replacing it adds no entry.
    auto roomFor = [&key] { return INSTANCES.map.size() < MAX_INSERTS || INSTANCES.map.count (key) != 0; };
    {
        // An early check that saves starting a worker for a full table. The lock is not kept,
        // because the load may take up to 30 seconds.
        std::lock_guard guard (INSTANCES.lock);
        if (! roomFor())
            return error ("Too many audio insert lanes");
    }

    auto started = Insert::start (enginePath);
    if (! started)
        return error (started.error());
    std::shared_ptr<Insert> insert = std::move (started.value());

    args["cmd"] = "load";
    // No other caller can reach the new insert yet; the lock is taken to meet request's
    // precondition.
    Result<json> reply = [&] {
        std::lock_guard guard (insert->lock);
        return insert->request (std::move (args), LOAD_TIMEOUT_SECONDS);
    }();
    if (! reply)
        return reply; // the new worker goes with `insert`; an insert already under the key stays

    std::shared_ptr<Insert> replaced;
    {
        std::lock_guard guard (INSTANCES.lock);
        // Other loads may have filled the table while this one waited for its worker.
        if (! roomFor())
            return error ("Too many audio insert lanes");
        auto& slot = INSTANCES.map[key];
        replaced = std::exchange (slot, std::move (insert));
        // The replaced worker is killed and reaped here, under the lock, unless a request holds it.
        replaced.reset();
    }
    return reply;
}

Result<json> request (std::uint64_t owner, const std::string& id, json message)
{
    const auto cmd = message.is_object() ? message.find ("cmd") : message.end();
    static const char* const ALLOWED[] = { "state", "reset", "editor", "process" };
    bool known = false;
    if (message.is_object() && cmd != message.end() && cmd->is_string())
        for (const char* word : ALLOWED)
            known = known || cmd->get_ref<const std::string&>() == word;
    // Past this check message is an object and cmd a string, which the lines below rely on. "load"
    // is not in the list, as it has its own function.
    if (! known)
        return error ("Unknown audio insert command");
    if (cmd->get_ref<const std::string&>() == "process")
    {
        const auto pcm = message.find ("pcm");
        // 2048 frames of 2 four-byte floats are 16384 bytes, which base64 turns into 5462 groups
        // of 4, or 21848 characters.
        if (pcm == message.end() || ! pcm->is_string() || pcm->get_ref<const std::string&>().size() != PCM_BLOCK_CHARS)
            return error ("Invalid PCM block");
    }

    std::shared_ptr<Insert> insert;
    {
        std::lock_guard guard (INSTANCES.lock);
        auto found = INSTANCES.map.find (Key { owner, id });
        if (found == INSTANCES.map.end())
            return error ("Audio insert is not loaded");
        // The copied reference keeps the insert alive if it is unloaded or replaced meanwhile, and
        // lets the table lock go before the wait.
        insert = found->second;
    }
    // Declared after `insert`, so the mutex is unlocked before the reference is dropped; the other
    // way round, the last reference would destroy a locked mutex.
    std::lock_guard guard (insert->lock);
    return insert->request (std::move (message), REQUEST_TIMEOUT_SECONDS);
}

void unload (std::uint64_t owner, const std::string& id)
{
    // An unknown key is ignored. If the table held the last reference, the Insert's destructor
    // runs here, under the table lock.
    std::lock_guard guard (INSTANCES.lock);
    INSTANCES.map.erase (Key { owner, id });
}

void release (std::uint64_t owner)
{
    std::lock_guard guard (INSTANCES.lock);
    // erase returns the following iterator, so the walk never steps from an erased entry.
    for (auto it = INSTANCES.map.begin(); it != INSTANCES.map.end();)
        it = it->first.first == owner ? INSTANCES.map.erase (it) : std::next (it);
}
} // namespace tovel_session_lib::audio_insert
