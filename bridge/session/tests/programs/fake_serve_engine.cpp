// A stand-in for rackmond's serve modes, steered by environment variables, for the failure
// paths of the engine client:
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
// Words on stdin (also behind "t <id> "): "emit <text>" prints the text, "emithex <hex>" prints
// the bytes, "exit" ends at once, "quit" ends unless ignored.

#include <chrono>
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

void put (const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write (1, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            std::_Exit (3);
        done += static_cast<size_t> (n);
    }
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
    const std::string stdinLog = env ("TOVEL_FAKE_STDIN_LOG");

    std::string pending;
    char chunk[4096];
    for (;;)
    {
        const ssize_t n = ::read (0, chunk, sizeof chunk);
        if (n <= 0)
            return 0;
        append_file (stdinLog, std::string (chunk, static_cast<size_t> (n)));
        pending.append (chunk, static_cast<size_t> (n));
        size_t feed;
        while ((feed = pending.find ('\n')) != std::string::npos)
        {
            std::string line = pending.substr (0, feed);
            pending.erase (0, feed + 1);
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
                return 0;
            if (line == "exit")
                std::_Exit (0);
            if (line.rfind ("emit ", 0) == 0)
                put (line.substr (5) + "\n");
            else if (line.rfind ("emithex ", 0) == 0)
                put (from_hex (line.substr (8)) + "\n");
        }
    }
}
