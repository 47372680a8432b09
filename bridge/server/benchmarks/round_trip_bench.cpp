// Round trip page -> bridge -> engine -> reply over a real WebSocket: the built tovel-bridge with
// the real rackmond beside it on a private JACK server, a temporary HOME, one paired connection. Each
// request is followed by the same line sent through a bare echo of the same hops (a WebSocket server
// thread on loopback and a child process echoing lines over pipes, see bare_echo.h), so that both
// are measured under the same load. Prints p50 and p99 of each measured command beside the echo's,
// their ratios and the targets (both at most 1.5 times the echo's), with the CPU. Commands that reply without the engine carry no
// target and are marked so. Exits non-zero when a waiting command failed or replied with no data,
// or the echo did not return the line sent.
//
//   round_trip_bench [--requests N] [--runs N] [--setup CMD ARGS]... [CMD ARGS]...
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

#include "bridge/server/benchmarks/bare_echo.h"
#include "bridge/server/benchmarks/bridge_bench.h"
#include "test_support/CpuModel.h"

namespace
{
using namespace bridge_bench;

constexpr int WARM_UP = 200;
// Ours beside the bare echo of the same line, and the slowest one in a hundred.
constexpr double TARGET_P50_RATIO = 1.5;
// The slowest one in a hundred likewise against the echo's: on a busy machine the echo's own p99
// is milliseconds, which no fixed bound can hold.
constexpr double TARGET_P99_RATIO = 1.5;

// Replies that go out without a question to the engine; they get no target.
bool waits_for_engine (const std::string& command) { return command != "vst3_set_gain"; }

struct Request
{
    std::string command;
    std::string args;
};

struct Figures
{
    double p50 = 0, p99 = 0, echoP50 = 0, echoP99 = 0;
    int sent = 0, errors = 0, emptyReplies = 0, echoWrong = 0;
    std::string firstError, lastData;
};

// One run of a command: warm-up, then the timed requests, each followed by the same line through
// the bare echo.
Figures measure (Page& page, Page& echo, const std::string& command, const json& args, int requests)
{
    Figures f;
    std::vector<double> times, echoTimes;
    times.reserve (static_cast<size_t> (requests));
    echoTimes.reserve (static_cast<size_t> (requests));
    for (int i = 0; i < WARM_UP + requests; ++i)
    {
        const auto [reply, took] = page.send (command, args);
        ++f.sent;
        if (! reply.value ("ok", false))
        {
            ++f.errors;
            if (f.firstError.empty())
                f.firstError = reply.dump();
        }
        else if (const auto data = reply.find ("data"); data == reply.end() || data->is_null() || data->empty())
            ++f.emptyReplies;
        else
            f.lastData = data->dump();
        // The echo answers with the request itself (its id already checked by send).
        const auto [echoed, echoTook] = echo.send (command, args);
        if (echoed.value ("cmd", std::string()) != command || echoed.value ("args", json()) != args)
            ++f.echoWrong;
        if (i >= WARM_UP)
        {
            times.push_back (micros (took));
            echoTimes.push_back (micros (echoTook));
        }
    }
    f.p50 = percentile (times, 0.50);
    f.p99 = percentile (times, 0.99);
    f.echoP50 = percentile (echoTimes, 0.50);
    f.echoP99 = percentile (echoTimes, 0.99);
    return f;
}

double ratio (double ours, double echo) { return echo > 0 ? ours / echo : 0.0; }

int run (int requests, int runs, const std::vector<Request>& setup, const std::vector<Request>& measured)
{
    BareEcho bareEcho;
    if (const auto failed = bareEcho.start (fs::read_symlink ("/proc/self/exe").string(), "--echo-child"); ! failed.empty())
    {
        std::printf ("%s\n", failed.c_str());
        return 1;
    }
    Page echo (bareEcho.port());
    if (! echo.upgraded())
    {
        std::printf ("the bare echo's WebSocket upgrade failed\n");
        return 1;
    }

    RunningBridge bridge;
    if (const auto failed = bridge.start ("round trip bench"); ! failed.empty())
    {
        std::printf ("%s\n", failed.c_str());
        return 1;
    }
    Page& page = bridge.client();
    for (const auto& step : setup)
    {
        const auto [reply, took] = page.send (step.command, bridge.args (step.args));
        std::printf ("setup %-28s %s (%.1f ms)\n", step.command.c_str(), reply.dump().substr (0, 120).c_str(), micros (took) / 1000.0);
        if (! reply.value ("ok", false))
        {
            std::printf ("%s\n", bridge.bridge_stderr().substr (0, 2000).c_str());
            return 1;
        }
    }

    std::printf ("\n%d requests each, %d run%s, one connection, 127.0.0.1:%u; each followed by the same line through the bare "
                 "echo (127.0.0.1:%u, a child echoing over pipes)\n",
                 requests, runs, runs == 1 ? "" : "s", PORT, bareEcho.port());
    std::printf ("cpu: %s\n", tovel_test::cpu_model().c_str());
    std::printf ("%-20s %9s %9s %7s %-11s %9s %9s %7s %-11s %6s %-9s %s\n", "command", "p50 us", "echo p50", "ratio", "target",
                 "p99 us", "echo p99", "ratio", "target", "errors", "engine", "machine");
    bool evidenceMissing = false;
    for (const auto& step : measured)
    {
        const json args = bridge.args (step.args);
        const bool waits = waits_for_engine (step.command);
        std::vector<double> p50s, p99s, ratios, p99Ratios;
        for (int run = 0; run < runs; ++run)
        {
            const Figures f = measure (page, echo, step.command, args, requests);
            p50s.push_back (f.p50);
            p99s.push_back (f.p99);
            ratios.push_back (ratio (f.p50, f.echoP50));
            p99Ratios.push_back (ratio (f.p99, f.echoP99));
            const bool p50Met = ratio (f.p50, f.echoP50) <= TARGET_P50_RATIO;
            const bool p99Met = ratio (f.p99, f.echoP99) <= TARGET_P99_RATIO;
            std::printf ("%-20s %9.1f %9.1f %6.2fx %-11s %9.1f %9.1f %6.2fx %-11s %6d %-9s %s\n", step.command.c_str(), f.p50,
                         f.echoP50, ratio (f.p50, f.echoP50), ! waits ? "-" : p50Met ? "<=1.5x ok" : "<=1.5x MISS", f.p99, f.echoP99,
                         ratio (f.p99, f.echoP99), ! waits ? "-" : p99Met ? "<=1.5x ok" : "<=1.5x MISS", f.errors,
                         waits ? "waits" : "no wait", machine_load().c_str());
            if (! f.firstError.empty())
                std::printf ("  first error: %s\n", f.firstError.substr (0, 200).c_str());
            if (f.echoWrong > 0)
            {
                std::printf ("  the echo returned another line %d times of %d\n", f.echoWrong, f.sent);
                evidenceMissing = true;
            }
            if (waits)
            {
                // An engine answer carries data; a reply without it was not a trip through the engine.
                std::printf ("  engine replies with data: %d of %d; last: %s\n", f.sent - f.errors - f.emptyReplies, f.sent,
                             f.lastData.substr (0, 120).c_str());
                if (f.errors > 0 || f.emptyReplies > 0)
                    evidenceMissing = true;
            }
        }
        if (runs > 1)
            std::printf ("%-20s p50 %.1f .. %.1f us (%.2fx .. %.2fx the echo), p99 %.1f .. %.1f us (%.2fx .. %.2fx) over %d runs\n",
                         step.command.c_str(), *std::min_element (p50s.begin(), p50s.end()), *std::max_element (p50s.begin(), p50s.end()),
                         *std::min_element (ratios.begin(), ratios.end()), *std::max_element (ratios.begin(), ratios.end()),
                         *std::min_element (p99s.begin(), p99s.end()), *std::max_element (p99s.begin(), p99s.end()),
                         *std::min_element (p99Ratios.begin(), p99Ratios.end()), *std::max_element (p99Ratios.begin(), p99Ratios.end()),
                         runs);
    }
    if (evidenceMissing)
        std::printf ("FAIL: a command that waits for the engine failed or replied without data, or the echo lost its line\n");
    return evidenceMissing ? 1 : 0;
}
} // namespace

int main (int argc, char** argv)
{
    // The bare echo's child: this program again.
    if (argc == 2 && std::string_view (argv[1]) == "--echo-child")
        return run_echo_child();
    // Root gets a network namespace of its own (the port is fixed); the tests' helper sets it up.
    enter_private_network (argc, argv, "TOVEL_ROUND_TRIP_INSIDE");
    ::signal (SIGPIPE, SIG_IGN);
    std::setvbuf (stdout, nullptr, _IOLBF, 0);

    int requests = 10000;
    int runs = 1;
    std::vector<Request> setup, measured;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--requests" && i + 1 < argc)
            requests = std::max (1, std::atoi (argv[++i]));
        else if (word == "--runs" && i + 1 < argc)
            runs = std::max (1, std::atoi (argv[++i]));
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
            std::printf ("usage: round_trip_bench [--requests N] [--runs N] [--setup CMD ARGS]... [CMD ARGS]...\n");
            return 2;
        }
    }
    if (setup.empty())
        setup = { { "vst3_load", R"({"id":"b","path":"{home}/.vst3/TovelTestSynth.vst3"})" } };
    if (measured.empty())
        measured = { { "vst3_set_gain", R"({"id":"b","gain":0.8})" },
                     { "vst3_sched_stats", R"({"id":"b"})" },
                     { "vst3_track_meters", R"({"id":"b"})" } };
    return run (requests, runs, setup, measured);
}
