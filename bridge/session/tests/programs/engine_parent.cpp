// The parent of a shared engine started as the bridge starts one (spawn_engine: its pipes, its
// death signal), passing lines both ways: this program's stdin goes to the engine's, and its
// stdout carries "engine <pid>" and then every line the engine prints. The tests kill this program
// to see what an engine does when its parent dies.
//   engine_parent <rackmond>
#include "bridge/session/engines/vst3_processes.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
// Copies one descriptor into another until the first ends; false when a write failed.
bool copy_all (int from, int to)
{
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read (from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        for (ssize_t done = 0; done < n;)
        {
            const ssize_t w = ::write (to, buffer + done, (size_t) (n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}
} // namespace

int main (int argc, char** argv)
{
    namespace vh = tovel_session_lib::vst3_host;
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: engine_parent <rackmond>\n");
        return 1;
    }
    auto engine = vh::spawn_engine (argv[1], "--multi", std::nullopt, 48000);
    if (! engine.ok())
    {
        std::fprintf (stderr, "%s\n", engine.error().c_str());
        return 1;
    }
    std::printf ("engine %d\n", static_cast<int> (engine->pid()));
    std::fflush (stdout);
    std::thread input ([&engine] {
        (void) copy_all (STDIN_FILENO, engine->stdin_pipe().get());
        engine->close_stdin();
    });
    (void) copy_all (engine->stdout_pipe().get(), STDOUT_FILENO);
    input.detach();
    const auto exit = engine->wait();
    ::_exit (exit.signal == 0 ? exit.code : 128 + exit.signal);
}
