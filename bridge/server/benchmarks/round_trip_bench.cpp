// Round trip page -> bridge -> engine -> reply over a real WebSocket: the built tovel-bridge with
// the real rackmond beside it on a private JACK server, a temporary HOME, one paired connection. Prints p50 and p99 of
// each measured command beside its target. Commands that reply without the engine carry no
// target and are marked so. Exits non-zero when a waiting command failed or replied with no data.
//
//   round_trip_bench [--requests N] [--setup CMD ARGS]... [CMD ARGS]...
//
// Without commands it measures the track pair in per-track mode, with the test synth loaded:
// vst3_set_gain (answered by the bridge, no engine wait), then vst3_sched_stats and
// vst3_track_meters (both answered by the engine), as
//   round_trip_bench --setup vst3_load '{"id":"b","path":"{home}/.vst3/TovelTestSynth.vst3"}'
//                    vst3_set_gain '{"id":"b","gain":0.8}' vst3_sched_stats '{"id":"b"}'
//                    vst3_track_meters '{"id":"b"}'
// ARGS is JSON; "{home}" in it becomes the temporary HOME, whose ~/.vst3 holds the test
// plug-ins. The control budget (400 commands a second per connection) is kept by pausing between windows;
// only the time from sending a request to reading its reply is measured.
// As root it runs itself in a network namespace of its own, so 127.0.0.1:47823 is private to it.

#include "bridge/server/tests/ws_test_client.h"
#include "test_support/ChildProcess.h"
#include "test_support/JackServer.h"
#include "test_support/TempHome.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t PORT = 47823;
// Below the control budget of 400 a second; the pause after each window leaves room for the
// bridge seeing a window begin a little later than the benchmark sent its first request.
constexpr int WINDOW_REQUESTS = 350;
constexpr int WARM_UP = 200;
constexpr double TARGET_P50_US = 100.0;
constexpr double TARGET_P99_US = 500.0;

// Replies that go out without a question to the engine; they get no target.
bool waits_for_engine (const std::string& command) { return command != "vst3_set_gain"; }

struct Request
{
    std::string command;
    std::string args;
};

std::string replace_all (std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = 0; (at = text.find (from, at)) != std::string::npos; at += to.size())
        text.replace (at, from.size(), to);
    return text;
}

// Sends requests on one connection, keeping under the control budget.
class Page
{
public:
    explicit Page (uint16_t port) : client (port) {}

    bool upgraded() const { return client.upgraded(); }

    /** The reply object, and the time from the send to the reply. */
    std::pair<json, Clock::duration> send (const std::string& command, const json& args)
    {
        pace();
        const uint64_t id = ++lastId;
        const std::string text = json { { "id", id }, { "cmd", command }, { "args", args } }.dump();
        const auto start = Clock::now();
        client.send_text (text);
        const auto reply = client.read_text (30s);
        const auto took = Clock::now() - start;
        if (! reply)
            return { json { { "ok", false }, { "error", "<no reply>" } }, took };
        auto parsed = json::parse (*reply, nullptr, false);
        if (parsed.is_discarded() || parsed.value ("id", uint64_t { 0 }) != id)
            return { json { { "ok", false }, { "error", "<unexpected reply> " + *reply } }, took };
        return { std::move (parsed), took };
    }

private:
    void pace()
    {
        if (windowCount == 0)
            windowStart = Clock::now();
        if (++windowCount <= WINDOW_REQUESTS)
            return;
        // The next window begins with the first command a whole second after this one began.
        std::this_thread::sleep_until (windowStart + 1s + 100ms);
        windowStart = Clock::now();
        windowCount = 1;
    }

    ws_test::Client client;
    uint64_t lastId = 0;
    Clock::time_point windowStart;
    int windowCount = 0;
};

double micros (Clock::duration d) { return std::chrono::duration<double, std::micro> (d).count(); }

double percentile (std::vector<double> values, double p)
{
    std::sort (values.begin(), values.end());
    const size_t at = std::min (values.size() - 1, static_cast<size_t> (p * static_cast<double> (values.size())));
    return values[at];
}

bool wait_for_port (std::chrono::seconds limit)
{
    const auto until = Clock::now() + limit;
    while (Clock::now() < until)
    {
        const int fd = tovel_test::connectLoopback (PORT, 200ms);
        if (fd >= 0)
        {
            ::close (fd);
            return true;
        }
        std::this_thread::sleep_for (50ms);
    }
    return false;
}

int run (int requests, const std::vector<Request>& setup, const std::vector<Request>& measured)
{
    const fs::path bridge = fs::path (TOVEL_BIN_DIR) / "tovel-bridge";
    if (! fs::exists (bridge) || ! fs::exists (fs::path (TOVEL_BIN_DIR) / "rackmond"))
    {
        std::printf ("tovel-bridge and rackmond must be built in %s\n", TOVEL_BIN_DIR);
        return 1;
    }
    tovel_test::TempHome home;
    std::error_code ignored;
    fs::create_directories (home.home() / ".vst3", ignored);
    for (const auto& plugin : fs::directory_iterator (TOVEL_TEST_PLUGIN_DIR, ignored))
        fs::copy (plugin.path(), home.home() / ".vst3" / plugin.path().filename(), fs::copy_options::recursive, ignored);

    // The engine needs a device: a private JACK server, as the engine process tests use.
    tovel_test::JackServer jack (48000, 256);
    if (! jack.running())
    {
        std::printf ("no JACK server\n");
        return 1;
    }
    tovel_test::ChildProcess child ({ bridge.string(), "--startup" },
                                    { "HOME=" + home.home().string(), "XDG_CONFIG_HOME=" + home.configHome().string(),
                                      "XDG_DATA_HOME=" + home.dataHome().string(), "TMPDIR=" + home.tmp().string(),
                                      "TOVEL_BRIDGE_PACKAGE_VALIDATION=1", jack.envEntry(), "-DISPLAY" });
    // The bridge logs to standard output: keep the pipe drained.
    std::atomic<bool> reading { true };
    std::thread drain ([&] {
        while (reading.load())
            (void) child.readLine (100ms);
    });
    const auto finish = [&] (int code) {
        ::kill (child.pid(), SIGTERM);
        (void) child.wait (10s);
        reading.store (false);
        drain.join();
        return code;
    };

    if (! wait_for_port (20s))
    {
        std::printf ("the bridge did not listen on 127.0.0.1:%u\n%s\n", PORT, child.stderrText().c_str());
        return finish (1);
    }
    Page page (PORT);
    if (! page.upgraded())
    {
        std::printf ("the WebSocket upgrade failed\n");
        return finish (1);
    }
    const auto [hello, unused] = page.send ("hello", { { "version", 1 }, { "label", "round trip bench" } });
    if (! hello.value ("ok", false))
    {
        std::printf ("hello failed: %s\n", hello.dump().c_str());
        return finish (1);
    }

    const auto args_of = [&] (const Request& r) { return json::parse (replace_all (r.args, "{home}", home.home().string())); };
    for (const auto& step : setup)
    {
        const auto [reply, took] = page.send (step.command, args_of (step));
        std::printf ("setup %-28s %s (%.1f ms)\n", step.command.c_str(), reply.dump().substr (0, 120).c_str(), micros (took) / 1000.0);
        if (! reply.value ("ok", false))
        {
            std::printf ("%s\n", child.stderrText().substr (0, 2000).c_str());
            return finish (1);
        }
    }

    std::printf ("\n%d requests each, one connection, 127.0.0.1:%u\n", requests, PORT);
    std::printf ("%-28s %12s %12s %12s %12s %8s %s\n", "command", "p50 (us)", "target p50", "p99 (us)", "target p99", "errors",
                 "engine");
    bool evidenceMissing = false;
    for (const auto& step : measured)
    {
        const json args = args_of (step);
        std::vector<double> times;
        times.reserve (static_cast<size_t> (requests));
        int errors = 0;
        int emptyReplies = 0;
        std::string firstError, lastData;
        for (int i = 0; i < WARM_UP + requests; ++i)
        {
            const auto [reply, took] = page.send (step.command, args);
            if (! reply.value ("ok", false))
            {
                ++errors;
                if (firstError.empty())
                    firstError = reply.dump();
            }
            else if (const auto data = reply.find ("data"); data == reply.end() || data->is_null() || data->empty())
                ++emptyReplies;
            else
                lastData = data->dump();
            if (i >= WARM_UP)
                times.push_back (micros (took));
        }
        const bool waits = waits_for_engine (step.command);
        const double p50 = percentile (times, 0.50), p99 = percentile (times, 0.99);
        if (waits)
            std::printf ("%-28s %12.1f %12s %12.1f %12s %8d %s\n", step.command.c_str(), p50,
                         p50 <= TARGET_P50_US ? "<= 100 ok" : "<= 100 MISS", p99, p99 <= TARGET_P99_US ? "<= 500 ok" : "<= 500 MISS",
                         errors, "waits");
        else
            std::printf ("%-28s %12.1f %12s %12.1f %12s %8d %s\n", step.command.c_str(), p50, "-", p99, "-", errors,
                         "does not wait (no target)");
        if (! firstError.empty())
            std::printf ("  first error: %s\n", firstError.substr (0, 200).c_str());
        if (waits)
        {
            // An engine answer carries data; a reply without it was not a trip through the engine.
            std::printf ("  engine replies with data: %d of %d; last: %s\n", WARM_UP + requests - errors - emptyReplies,
                         WARM_UP + requests, lastData.substr (0, 120).c_str());
            if (errors > 0 || emptyReplies > 0)
                evidenceMissing = true;
        }
    }
    if (evidenceMissing)
        std::printf ("FAIL: a command that waits for the engine failed or replied without data\n");
    return finish (evidenceMissing ? 1 : 0);
}
} // namespace

int main (int argc, char** argv)
{
    // Root gets a network namespace of its own (the port is fixed); the tests' helper sets it up.
    if (::geteuid() == 0 && std::getenv ("TOVEL_ROUND_TRIP_INSIDE") == nullptr)
    {
        ::setenv ("TOVEL_ROUND_TRIP_INSIDE", "1", 1);
        std::vector<char*> again;
        const std::string helper = TOVEL_TEST_PROGRAM_DIR "/private_net_run";
        again.push_back (const_cast<char*> (helper.c_str()));
        again.push_back (const_cast<char*> ("--"));
        for (int i = 0; i < argc; ++i)
            again.push_back (argv[i]);
        again.push_back (nullptr);
        ::execv (helper.c_str(), again.data());
        std::perror ("private_net_run");
        return 1;
    }
    ::signal (SIGPIPE, SIG_IGN);
    std::setvbuf (stdout, nullptr, _IOLBF, 0);

    int requests = 10000;
    std::vector<Request> setup, measured;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--requests" && i + 1 < argc)
            requests = std::max (1, std::atoi (argv[++i]));
        else if (word == "--setup" && i + 2 < argc)
        {
            setup.push_back ({ argv[i + 1], argv[i + 2] });
            i += 2;
        }
        else if (i + 1 < argc)
        {
            measured.push_back ({ word, argv[i + 1] });
            ++i;
        }
        else
        {
            std::printf ("usage: round_trip_bench [--requests N] [--setup CMD ARGS]... [CMD ARGS]...\n");
            return 2;
        }
    }
    if (setup.empty() && measured.empty())
        setup = { { "vst3_load", R"({"id":"b","path":"{home}/.vst3/TovelTestSynth.vst3"})" } };
    if (measured.empty())
        measured = { { "vst3_set_gain", R"({"id":"b","gain":0.8})" },
                     { "vst3_sched_stats", R"({"id":"b"})" },
                     { "vst3_track_meters", R"({"id":"b"})" } };
    return run (requests, setup, measured);
}
