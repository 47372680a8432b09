// A stand-in for rackmond's serve modes (a per-track engine and the shared engine), steered by
// environment variables, for the failure paths of the engine client:
//   TOVEL_FAKE_READY       first line to print ("<none>": none); unset: a ready line of the mode
//   TOVEL_FAKE_READY_HEX   first line as hex bytes (wins over TOVEL_FAKE_READY)
//   TOVEL_FAKE_AFTER_READY text printed right after the first line
//   TOVEL_FAKE_DELAY_MS    sleep before the first line
//   TOVEL_FAKE_STDERR_BYTES write this many bytes to stderr before the first line
//   TOVEL_FAKE_EXIT=1      exit right after the first line
//   TOVEL_FAKE_IGNORE_QUIT=1 keep running after "quit"
//   TOVEL_FAKE_LOADED      payload of the "loaded <id>" reply to "t <id> load" ("<none>": no reply)
//   TOVEL_FAKE_LOADED_SKIP leave this many load lines unanswered first
//   TOVEL_FAKE_PID_LOG     file that gets this process's id
//   TOVEL_FAKE_ARGV_LOG    file that gets one line per start: the arguments joined by spaces
//   TOVEL_FAKE_STDIN_LOG   file that gets every stdin byte as it came
//   TOVEL_FAKE_GREET=1     every stream connection first sends "<port>;"
//   TOVEL_FAKE_STAMP_LOG   file that gets "<steady clock ms> <line>" for every stdin line
//   TOVEL_FAKE_SILENT=1    answer no engine-wide query and never connect to a master port
//   TOVEL_FAKE_SILENT_WORDS comma-separated engine-wide words left unanswered ("ping" included:
//                          "pong" otherwise answers it at once, whatever TOVEL_FAKE_SILENT says)
//   TOVEL_FAKE_HELLO       payload of the "master_hello" reply (also _STATS, _METERS, _DEVICES)
//   TOVEL_FAKE_REPLY_DELAY_MS sleep before each engine-wide reply
//   TOVEL_FAKE_STALE_SET   an "audio_device_set" payload printed before each real switch reply,
//                          which then follows 200 ms later
//   TOVEL_FAKE_MASTER_LOG  file that gets every byte read from the master-input connection
//   TOVEL_FAKE_MASTER_DELAY_MS sleep before connecting to the master-input port
//   TOVEL_FAKE_MASTER_STALL=1 connect to the master-input port but never read
// Words on stdin (also behind "t <id> "): "emit <text>" prints the text, "emithex <hex>" prints
// the bytes, "exit" ends at once, "quit" ends unless ignored.
// Track queries ("get_state", "get_effect_states", "sched_stats", "track_meters",
// "editor_snapshot", and the recording words "start_recording", "start_recording_at" and
// "stop_recording") are answered in order by one answering thread, as "<reply>[ <id>] <text>"
// with the text "<word>#<n>" (n counts that word; for a recording word a reply without error)
// unless "reply_text <word> <text>" set one;
// "reply_fill <word> <n>" makes the answer n bytes of 'A' (until a "reply_text" of that word);
// so also for the engine-wide words without arguments.
// "set_effect" and "set_effects" are answered, as the engine does, with a latency report
// ("latency[ <id>] <n>", n as first reported) unless muted.
// "close_input" closes stdin and keeps running, its output open, until killed.
// "stall" stops reading stdin for a minute. "reply_delay <ms>" delays every later answer by that much after the one before; "mute <word>"
// leaves that word unanswered.
// Streams: "broadcast <port> [framed]" and "master_broadcast <port>" connect to 127.0.0.1:<port>
// (after "connect_delay <ms>", up to 100 attempts 20 ms apart); port 0 closes the connections.
// "stream <hex>" / "mstream <hex>" send bytes on the newest track / master connection,
// "streamfill <n>" sends n bytes (i % 251), "stream_close" closes the track's connections.
// Engine-wide words answered: "master_hello", "master_stats", "master_meters", "audio_devices",
// "set_audio_device T||N", "master_record", "master_record_arm" and "master_record_stop" (a reply
// without error); "master_input <port>" connects to the port (0 closes the connection).

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
std::string env (const char* name, const char* fallback = nullptr)
{
    const char* v = std::getenv (name);
    if (v)
        return v;
    return fallback ? fallback : "";
}

bool has_env (const char* name) { return std::getenv (name) != nullptr; }

std::string env_or (const char* name, const std::string& fallback) { return has_env (name) ? env (name) : fallback; }

std::mutex g_out;

void write_out (const char* bytes, size_t size)
{
    size_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::write (1, bytes + done, size - done);
        if (n <= 0)
            std::_Exit (3);
        done += static_cast<size_t> (n);
    }
}

void put (const std::string& bytes)
{
    std::lock_guard<std::mutex> hold (g_out);
    write_out (bytes.data(), bytes.size());
}

// A line of `fill` bytes of 'A' after the head, written from one buffer without building it.
void put_filled (const std::string& head, size_t fill)
{
    static const std::string block (1 << 20, 'A');
    std::lock_guard<std::mutex> hold (g_out);
    write_out (head.data(), head.size());
    for (size_t left = fill; left > 0;)
    {
        const size_t n = std::min (left, block.size());
        write_out (block.data(), n);
        left -= n;
    }
    write_out ("\n", 1);
}

void append_file (const std::string& path, const std::string& bytes)
{
    if (path.empty())
        return;
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    (void) ! ::write (fd, bytes.data(), bytes.size());
    ::close (fd);
}

std::string from_hex (const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back (static_cast<char> (std::stoi (hex.substr (i, 2), nullptr, 16)));
    return out;
}

bool send_all (int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t> (n);
    }
    return true;
}

// Answers leave in request order, each no earlier than its delay after the one before.
struct Answers
{
    std::mutex lock;
    std::condition_variable ready;
    struct Answer
    {
        int delayMs;
        std::string line;
        size_t fill; // bytes of 'A' after the line, which then ends
    };
    std::deque<Answer> queue;

    void push (int delayMs, std::string line, size_t fill = 0)
    {
        {
            std::lock_guard<std::mutex> hold (lock);
            queue.push_back ({ delayMs, std::move (line), fill });
        }
        ready.notify_all();
    }
    void run()
    {
        for (;;)
        {
            Answer next;
            {
                std::unique_lock<std::mutex> hold (lock);
                ready.wait (hold, [this] { return ! queue.empty(); });
                next = std::move (queue.front());
                queue.pop_front();
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (next.delayMs));
            if (next.fill > 0)
                put_filled (next.line, next.fill);
            else
                put (next.line + "\n");
        }
    }
};

// The stream connections by key (track id, or "__master"), newest last.
struct Streams
{
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::vector<int>> conns;

    void connect (const std::string& key, int port, int delayMs, bool greet)
    {
        std::thread ([this, key, port, delayMs, greet] {
            std::this_thread::sleep_for (std::chrono::milliseconds (delayMs));
            for (int attempt = 0; attempt < 100; ++attempt)
            {
                const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr {};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
                addr.sin_port = htons (static_cast<uint16_t> (port));
                if (::connect (fd, reinterpret_cast<sockaddr*> (&addr), sizeof addr) == 0)
                {
                    if (greet)
                        (void) send_all (fd, std::to_string (port) + ";");
                    {
                        std::lock_guard<std::mutex> hold (lock);
                        conns[key].push_back (fd);
                    }
                    changed.notify_all();
                    return;
                }
                ::close (fd);
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }
        }).detach();
    }
    void close_all (const std::string& key)
    {
        std::lock_guard<std::mutex> hold (lock);
        for (int fd : conns[key])
            ::close (fd);
        conns[key].clear();
    }
    // Waits up to 3 s for a connection, then sends on the newest.
    void write (const std::string& key, const std::string& bytes)
    {
        int fd = -1;
        {
            std::unique_lock<std::mutex> hold (lock);
            changed.wait_for (hold, std::chrono::seconds (3), [&] { return ! conns[key].empty(); });
            if (conns[key].empty())
                return;
            fd = conns[key].back();
        }
        (void) send_all (fd, bytes);
    }
};

std::atomic<int> MASTER_GENERATION { 0 };

// Connects to the bridge's master-input port like the engine does and logs what arrives, until a
// newer "master_input" line.
void run_master_input (int port, int generation)
{
    if (has_env ("TOVEL_FAKE_MASTER_DELAY_MS"))
        std::this_thread::sleep_for (std::chrono::milliseconds (std::atoi (env ("TOVEL_FAKE_MASTER_DELAY_MS").c_str())));
    int fd = -1;
    for (int attempt = 0; attempt < 100 && MASTER_GENERATION.load() == generation; ++attempt)
    {
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        address.sin_port = htons (static_cast<uint16_t> (port));
        if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) == 0)
            break;
        ::close (fd);
        fd = -1;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    if (fd < 0)
        return;
    const bool stall = env ("TOVEL_FAKE_MASTER_STALL") == "1";
    const std::string log = env ("TOVEL_FAKE_MASTER_LOG");
    const timeval tick { 0, 50000 };
    ::setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    char chunk[65536];
    while (MASTER_GENERATION.load() == generation)
    {
        if (stall)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            continue;
        }
        const ssize_t n = ::recv (fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
        if (n > 0)
            append_file (log, std::string (chunk, static_cast<size_t> (n)));
    }
    ::close (fd);
}

std::string option (int argc, char** argv, const std::string& name, const std::string& fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name)
            return argv[i + 1];
    return fallback;
}
} // namespace

int main (int argc, char** argv)
{
    std::string joined;
    for (int i = 1; i < argc; ++i)
    {
        if (i > 1)
            joined.push_back (' ');
        joined.append (argv[i]);
    }
    append_file (env ("TOVEL_FAKE_ARGV_LOG"), joined + "\n");
    append_file (env ("TOVEL_FAKE_PID_LOG"), std::to_string (::getpid()) + "\n");

    const bool multi = argc > 2 && std::string (argv[2]) == "--multi";
    const std::string rate = option (argc, argv, "--sample-rate", "44100");
    const std::string buffer = option (argc, argv, "--buffer", "256");

    if (has_env ("TOVEL_FAKE_DELAY_MS"))
        std::this_thread::sleep_for (std::chrono::milliseconds (std::atoi (env ("TOVEL_FAKE_DELAY_MS").c_str())));
    if (has_env ("TOVEL_FAKE_STDERR_BYTES"))
    {
        const std::string noise (static_cast<size_t> (std::atol (env ("TOVEL_FAKE_STDERR_BYTES").c_str())), 'x');
        size_t done = 0;
        while (done < noise.size())
        {
            const ssize_t n = ::write (2, noise.data() + done, noise.size() - done);
            if (n <= 0)
                return 4;
            done += static_cast<size_t> (n);
        }
    }

    std::string first;
    if (has_env ("TOVEL_FAKE_READY_HEX"))
        first = from_hex (env ("TOVEL_FAKE_READY_HEX")) + "\n";
    else if (has_env ("TOVEL_FAKE_READY"))
        first = env ("TOVEL_FAKE_READY") == "<none>" ? std::string() : env ("TOVEL_FAKE_READY") + "\n";
    else if (multi)
        first = "{\"ready\":true,\"multi\":1,\"sched\":1,\"native_master\":1,\"lead\":1,\"mbcast\":1,\"recat\":1,"
                "\"sample_rate\":" + rate + ",\"buffer_size\":" + buffer + "}\n";
    else
        first = "{\"ready\":true,\"sched\":1,\"sprint\":1,\"stream\":2,\"recat\":1,\"sample_rate\":" + rate
                + ",\"buffer_size\":" + buffer + ",\"plugin_name\":\"Fake Synth\",\"editor_width\":320,\"editor_height\":240}\n"
                + "latency 0\n";
    put (first + env ("TOVEL_FAKE_AFTER_READY"));
    if (env ("TOVEL_FAKE_EXIT") == "1")
        return 0;

    const bool ignoreQuit = env ("TOVEL_FAKE_IGNORE_QUIT") == "1";
    const std::string loaded = env ("TOVEL_FAKE_LOADED",
                                    "{\"plugin_name\":\"Fake Synth\",\"editor_width\":320,\"editor_height\":240,\"latency\":7}");
    int loadsToSkip = std::atoi (env ("TOVEL_FAKE_LOADED_SKIP", "0").c_str());
    // The latency a chain change reports: what the ready line's latency line or the loaded reply said.
    std::string chainLatency = "0";
    if (const auto at = loaded.find ("\"latency\":"); multi && at != std::string::npos)
        chainLatency = loaded.substr (at + 10, loaded.find_first_not_of ("-0123456789", at + 10) - at - 10);
    const std::string stdinLog = env ("TOVEL_FAKE_STDIN_LOG");
    const bool greet = env ("TOVEL_FAKE_GREET") == "1";
    const std::string stampLog = env ("TOVEL_FAKE_STAMP_LOG");
    const bool silent = env ("TOVEL_FAKE_SILENT") == "1";
    const int globalDelayMs = std::atoi (env ("TOVEL_FAKE_REPLY_DELAY_MS", "0").c_str());
    const std::string silentWords = "," + env ("TOVEL_FAKE_SILENT_WORDS") + ",";
    // Engine-wide answers are written from the reading thread, in the order asked.
    const auto reply = [&] (const std::string& line) {
        const std::string word = line.substr (0, line.find (' '));
        if (silent || silentWords.find ("," + word + ",") != std::string::npos)
            return;
        if (globalDelayMs > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (globalDelayMs));
        put (line + "\n");
    };

    static Answers answers;
    static Streams streams;
    std::thread ([] { answers.run(); }).detach();
    const std::map<std::string, std::string> replyWord = {
        { "get_state", "state" },         { "get_effect_states", "effect_states" }, { "sched_stats", "sched_stats" },
        { "track_meters", "track_meters" }, { "editor_snapshot", "editor_shot" },
        { "start_recording", "recording_started" }, { "start_recording_at", "recording_started" },
        { "stop_recording", "recording_stopped" },
    };
    const std::string recordingReply = "{\"path\":\"\",\"frames\":0,\"error\":\"\"}";
    std::map<std::string, std::string> replyText;
    std::map<std::string, size_t> replyFill;
    std::map<std::string, int> asked;
    std::set<std::string> muted;
    int replyDelayMs = 0, connectDelayMs = 0;

    std::string pending;
    char chunk[4096];
    for (;;)
    {
        const ssize_t n = ::read (0, chunk, sizeof chunk);
        // _Exit: the answering and stream threads must not meet static destructors.
        if (n <= 0)
            std::_Exit (0);
        append_file (stdinLog, std::string (chunk, static_cast<size_t> (n)));
        pending.append (chunk, static_cast<size_t> (n));
        size_t feed;
        while ((feed = pending.find ('\n')) != std::string::npos)
        {
            std::string line = pending.substr (0, feed);
            pending.erase (0, feed + 1);
            if (! stampLog.empty())
            {
                const auto now = std::chrono::duration_cast<std::chrono::milliseconds> (
                    std::chrono::steady_clock::now().time_since_epoch());
                append_file (stampLog, std::to_string (now.count()) + " " + line + "\n");
            }
            std::string id;
            if (line.rfind ("t ", 0) == 0)
            {
                const auto space = line.find (' ', 2);
                id = line.substr (2, space == std::string::npos ? std::string::npos : space - 2);
                line = space == std::string::npos ? std::string() : line.substr (space + 1);
                if (line.rfind ("load ", 0) == 0)
                {
                    if (loadsToSkip > 0)
                        --loadsToSkip;
                    else if (loaded != "<none>")
                        put ("loaded " + id + " " + loaded + "\n");
                    continue;
                }
            }
            if (line == "quit" && ! ignoreQuit)
                std::_Exit (0);
            if (line == "exit")
                std::_Exit (0);
            if (line == "stall")
                std::this_thread::sleep_for (std::chrono::seconds (60));
            if (line == "close_input")
            {
                ::close (0);
                for (;;)
                    ::pause();
            }
            const auto space = line.find (' ');
            const std::string word = line.substr (0, space);
            const std::string rest = space == std::string::npos ? std::string() : line.substr (space + 1);
            if (const auto reply = replyWord.find (word); reply != replyWord.end())
            {
                const int n = ++asked[id + " " + word];
                if (muted.contains (word))
                    continue;
                const std::string head = reply->second + (id.empty() ? "" : " " + id) + " ";
                if (const auto fill = replyFill.find (word); fill != replyFill.end())
                {
                    answers.push (replyDelayMs, head, fill->second);
                    continue;
                }
                const auto text = replyText.find (word);
                const bool recording = reply->second.rfind ("recording_", 0) == 0;
                answers.push (replyDelayMs, head
                                                + (text != replyText.end() ? text->second
                                                   : recording         ? recordingReply
                                                                       : word + "#" + std::to_string (n)));
                continue;
            }
            if ((word == "set_effect" || word == "set_effects") && ! muted.contains (word))
                answers.push (replyDelayMs, "latency" + (id.empty() ? "" : " " + id) + " " + chainLatency);
            if (word == "reply_fill")
            {
                const auto gap = rest.find (' ');
                replyFill[rest.substr (0, gap)] = gap == std::string::npos ? 0 : std::stoul (rest.substr (gap + 1));
            }
            else if (word == "reply_text")
            {
                replyFill.erase (rest.substr (0, rest.find (' ')));
                const auto gap = rest.find (' ');
                replyText[rest.substr (0, gap)] = gap == std::string::npos ? std::string() : rest.substr (gap + 1);
            }
            else if (word == "reply_hex")
            {
                // The reply's text as bytes, line feeds and all: one write of several lines.
                const auto gap = rest.find (' ');
                replyFill.erase (rest.substr (0, gap));
                replyText[rest.substr (0, gap)] = gap == std::string::npos ? std::string() : from_hex (rest.substr (gap + 1));
            }
            else if (word == "reply_delay")
                replyDelayMs = std::atoi (rest.c_str());
            else if (word == "mute")
                muted.insert (rest);
            else if (word == "connect_delay")
                connectDelayMs = std::atoi (rest.c_str());
            else if (word == "broadcast" || word == "master_broadcast")
            {
                const std::string key = word == "broadcast" ? id : "__master";
                const int port = std::atoi (rest.c_str());
                if (port > 0)
                    streams.connect (key, port, connectDelayMs, greet);
                else
                    streams.close_all (key);
            }
            else if (word == "stream")
                streams.write (id, from_hex (rest));
            else if (word == "mstream")
                streams.write ("__master", from_hex (rest));
            else if (word == "streamfill")
            {
                std::string bytes (static_cast<size_t> (std::atol (rest.c_str())), '\0');
                for (size_t i = 0; i < bytes.size(); ++i)
                    bytes[i] = static_cast<char> (i % 251);
                streams.write (id, bytes);
            }
            else if (word == "stream_close")
                streams.close_all (id);
            else if (const auto fill = replyFill.find (line); fill != replyFill.end() && id.empty())
                answers.push (0, line + " ", fill->second);
            else if (line == "master_hello")
                reply ("master_hello "
                       + env_or ("TOVEL_FAKE_HELLO", "{\"protocol\":1,\"nativeMaster\":1,\"frameVersion\":2,\"sampleRate\":" + rate + "}"));
            else if (line == "master_stats")
                reply ("master_stats " + env_or ("TOVEL_FAKE_STATS", "{\"fill\":0,\"received\":0}"));
            else if (line == "master_meters")
                reply ("master_meters " + env_or ("TOVEL_FAKE_METERS", "{\"peakL\":0.0000,\"peakR\":0.0000}"));
            else if (line == "audio_devices")
                reply ("audio_devices "
                       + env_or ("TOVEL_FAKE_DEVICES", "{\"current\":\"system\",\"currentType\":\"JACK\",\"types\":[]}"));
            else if (word == "set_audio_device")
            {
                const auto bars = rest.find ("||");
                if (bars == std::string::npos)
                    continue;
                if (has_env ("TOVEL_FAKE_STALE_SET") && ! silent)
                {
                    put ("audio_device_set " + env ("TOVEL_FAKE_STALE_SET") + "\n");
                    std::this_thread::sleep_for (std::chrono::milliseconds (200));
                }
                reply ("audio_device_set {\"ok\":true,\"error\":\"\",\"type\":\"" + rest.substr (0, bars) + "\",\"name\":\""
                       + rest.substr (bars + 2) + "\",\"rate\":" + rate + ",\"buffer\":" + buffer + "}");
            }
            else if (word == "master_record" || word == "master_record_arm")
                reply ("master_record_started " + recordingReply);
            else if (line == "master_record_stop")
                reply ("master_record_stopped " + recordingReply);
            else if (word == "master_input")
            {
                const int port = std::atoi (rest.c_str());
                const int generation = ++MASTER_GENERATION;
                if (port > 0 && ! silent)
                    std::thread (run_master_input, port, generation).detach();
            }
            else if (word == "ping" && silentWords.find (",ping,") == std::string::npos)
                put ("pong " + rest + "\n");
            else if (line.rfind ("emit ", 0) == 0)
                put (line.substr (5) + "\n");
            else if (line.rfind ("emithex ", 0) == 0)
                put (from_hex (line.substr (8)) + "\n");
        }
    }
}
