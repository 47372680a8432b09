// One long reply line from an engine, as the bridge reads it: a 100 MB plug-in state asked for
// with get_state and answered on the engine's standard output, through the per-track engine's
// reader and the shared engine's reader, each beside a plain read of the same engine's same reply
// (read() in 64 KiB pieces appended to a string up to the line feed, nothing checked or routed). Prints the times,
// their ratio, the bridge's memory before, at its peak and after the reply has been let go, and
// the CPU model; exits 1 when a reply did not come whole.
//   engine_line_bench [--bytes N] [--rounds R]

#include "test_support/CpuModel.h"
#include "bridge/session/core/child_process.h"
#include "bridge/session/engines/engine_mode.h"
#include "bridge/session/engines/engine_transport.h"
#include "bridge/session/engines/track_load.h"
#include "bridge/session/engines/track_queries.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace vh = tovel_session_lib::vst3_host;
namespace process = tovel_session_lib::process;
using Clock = std::chrono::steady_clock;

namespace
{
const std::string ENGINE = TOVEL_TEST_PROGRAM_DIR "/fake_serve_engine";

using tovel_test::cpu_model;

// Resident memory now and at its peak, in MiB.
std::pair<double, double> memory_mib()
{
    std::ifstream in ("/proc/self/status");
    double rss = 0, peak = 0;
    for (std::string line; std::getline (in, line);)
    {
        if (line.rfind ("VmRSS:", 0) == 0)
            rss = std::atof (line.c_str() + 6) / 1024.0;
        if (line.rfind ("VmHWM:", 0) == 0)
            peak = std::atof (line.c_str() + 6) / 1024.0;
    }
    return { rss, peak };
}

void reset_peak()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

double seconds_since (Clock::time_point from) { return std::chrono::duration<double> (Clock::now() - from).count(); }

bool whole (const std::string& reply, std::size_t bytes)
{
    return reply.size() == bytes && std::all_of (reply.begin(), reply.end(), [] (char c) { return c == 'A'; });
}

bool write_line (int fd, const std::string& line)
{
    const std::string bytes = line + "\n";
    return ::write (fd, bytes.data(), bytes.size()) == static_cast<ssize_t> (bytes.size());
}

// The reference: the same engine, its reply read plainly; seconds, or a negative value when the
// reply did not come whole.
double plain_read (std::size_t bytes)
{
    auto spawned = process::Child::spawn ({ { ENGINE, "serve", "/bench/Synth.vst3" }, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Inherit });
    if (! spawned)
        return -1;
    process::Child child = std::move (*spawned);
    const int out = child.stdout_pipe().get();
    std::string text;
    char piece[65536];
    // The ready and latency lines first.
    while (std::count (text.begin(), text.end(), '\n') < 2)
    {
        const ssize_t n = ::read (out, piece, sizeof piece);
        if (n <= 0)
            return -1;
        text.append (piece, static_cast<std::size_t> (n));
    }
    text.erase (0, text.find ('\n', text.find ('\n') + 1) + 1);
    if (! write_line (child.stdin_pipe().get(), "reply_fill get_state " + std::to_string (bytes)))
        return -1;
    const auto started = Clock::now();
    if (! write_line (child.stdin_pipe().get(), "get_state"))
        return -1;
    for (bool ended = text.find ('\n') != std::string::npos; ! ended;)
    {
        const ssize_t n = ::read (out, piece, sizeof piece);
        if (n <= 0)
            return -1;
        text.append (piece, static_cast<std::size_t> (n));
        ended = std::memchr (piece, '\n', static_cast<std::size_t> (n)) != nullptr;
    }
    const double took = seconds_since (started);
    text.resize (text.find ('\n'));
    return text.size() == bytes + 6 && text.rfind ("state ", 0) == 0 && whole (text.substr (6), bytes) ? took : -1;
}

// Ours: the engine client's get_state on a track of either kind of engine; seconds, or a negative
// value when the reply did not come whole.
double bridge_read (bool shared, std::size_t bytes, double& peakMib)
{
    vh::set_engine_mode (shared);
    if (! vh::load (ENGINE, "t1", "/bench/Synth.vst3", std::nullopt, 48000).ok())
        return -1;
    if (! vh::send ("t1", "reply_fill get_state " + std::to_string (bytes)).ok())
        return -1;
    reset_peak();
    const auto started = Clock::now();
    double took = -1;
    {
        auto reply = vh::get_state ("t1");
        took = seconds_since (started);
        if (! reply.ok())
            std::printf ("  get_state: %s\n", reply.error().c_str());
        else if (! whole (*reply, bytes))
            took = -1;
    }
    peakMib = memory_mib().second;
    vh::shutdown_all();
    return took;
}
} // namespace

int main (int argc, char** argv)
{
    std::size_t bytes = 100'000'000;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp (argv[i], "--bytes") == 0)
            bytes = std::strtoull (argv[i + 1], nullptr, 10);
        else if (std::strcmp (argv[i], "--rounds") == 0)
            rounds = std::max (1, std::atoi (argv[i + 1]));
    }
    std::printf ("CPU: %s\n", cpu_model().c_str());
    std::printf ("one reply line of %zu bytes, best of %d rounds\n", bytes, rounds);

    const double before = memory_mib().first;
    bool ok = true;
    double reference = 1e9;
    for (int r = 0; r < rounds; ++r)
    {
        const double took = plain_read (bytes);
        ok = ok && took >= 0;
        if (took >= 0)
            reference = std::min (reference, took);
    }
    std::printf ("%-22s %8.3f s\n", "plain read", reference);
    for (const bool shared : { false, true })
    {
        double best = 1e9, peak = 0;
        for (int r = 0; r < rounds; ++r)
        {
            double roundPeak = 0;
            const double took = bridge_read (shared, bytes, roundPeak);
            if (took < 0)
            {
                std::printf ("%s engine: the reply did not come whole\n", shared ? "shared" : "per-track");
                ok = false;
                break;
            }
            best = std::min (best, took);
            peak = std::max (peak, roundPeak);
        }
        std::printf ("%-22s %8.3f s   ratio %.2f   peak memory %.0f MiB\n", shared ? "shared engine reader" : "per-track reader", best,
                     best / reference, peak);
    }
    const double after = memory_mib().first;
    std::printf ("memory before %.0f MiB, after the replies were let go %.0f MiB\n", before, after);
    return ok ? 0 : 1;
}
