// Round trip of one "process" request (2,048 stereo frames through two effects) via the
// offline worker's pipes, as the bridge's audio-insert client makes it. Prints the median
// and p99 as a fraction of the block's duration at 48 kHz (42.7 ms).
//
// The program is its own worker: started with "audio-insert" it runs the worker.
#include "rackmond/host/insert/AudioInsertWorker.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Starts its own executable as a child with standard input and output on pipes, has it load the
// effects, then sends one JSON line at a time and waits for the one-line reply before sending the
// next. No two requests overlap, so each time is a pure round trip without queueing. The first
// replies only warm things up and are not counted. A failed start, load or request prints a
// message and ends the program with code 1.
extern char** environ;

namespace
{
constexpr int frames = 2048;
constexpr int warmUpRequests = 50;
constexpr int measuredRequests = 1000;
constexpr double blockSeconds = frames / 48000.0;

// The parent's ends of the pipes, named from the worker's side: `in` is written here and `out` is
// read. Nothing is released on destruction; main closes `in` and waits for `pid`.
struct WorkerPipes
{
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string buffered;

    bool writeLine (const std::string& line)
    {
        std::string bytes = line + "\n";
        size_t done = 0;
        while (done < bytes.size())
        {
            // A pipe may accept only part of the bytes, so the loop goes on from `done`. The line
            // must hold no newline of its own, or the worker would see two requests.
            const ssize_t n = ::write (in, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return false;
            done += (size_t) n;
        }
        return true;
    }

    bool readLine (std::string& line)
    {
        for (;;)
        {
            // Looks in the kept bytes before reading, as one read may bring more than a line or
            // only part of one. From "a\nb" it returns "a" and keeps "b" for the next call.
            if (const auto feed = buffered.find ('\n'); feed != std::string::npos)
            {
                line = buffered.substr (0, feed);
                buffered.erase (0, feed + 1);
                return true;
            }
            char chunk[65536];
            const ssize_t n = ::read (out, chunk, sizeof (chunk));
            // Zero means the other end was closed; an unfinished line is then not handed out.
            if (n <= 0)
                return false;
            buffered.append (chunk, (size_t) n);
        }
    }
};

bool startWorker (WorkerPipes& worker)
{
    int in[2], out[2];
    // Close-on-exec keeps the original descriptors out of the worker, which gets only the copies
    // made below. If it inherited the write end of its own input, closing `in` here would never
    // show it an end of file.
    if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    // Linux resolves this to the running binary, so the worker is the same build whatever the
    // working directory.
    char self[] = "/proc/self/exe";
    char mode[] = "audio-insert";
    char* argv[] = { self, mode, nullptr };
    const int rc = posix_spawn (&worker.pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy (&actions);
    ::close (in[0]);
    ::close (out[1]);
    // With the child's ends closed above, a worker that exits makes readLine see the end of the
    // pipe instead of waiting for ever.
    worker.in = in[1];
    worker.out = out[0];
    return rc == 0;
}

std::string processLine (const std::vector<float>& block, long long position)
{
    // The raw floats are encoded as they lie in memory: 4,096 samples are 16,384 bytes, or 21,848
    // Base64 characters.
    const auto pcm = juce::Base64::toBase64 (block.data(), block.size() * sizeof (float));
    return "{\"cmd\":\"process\",\"pcm\":\"" + pcm.toStdString() + "\",\"playing\":true,\"bpm\":120,\"position\":"
         + std::to_string (position) + "}";
}

double percentile (std::vector<double> values, double p)
{
    std::sort (values.begin(), values.end());
    // Nearest rank: for 1,000 values p = 0.99 gives index 989, the 990th smallest. Needs at least
    // one value and p above 0.
    const auto index = (size_t) std::min ((double) values.size() - 1.0, std::ceil (p * (double) values.size()) - 1.0);
    return values[index];
}
} // namespace

int main (int argc, char** argv)
{
    // Must come before anything else: the child enters main too, and without this branch it would
    // start a worker of its own.
    if (argc > 1 && std::string (argv[1]) == "audio-insert")
        return runAudioInsertWorker (argc, argv);

    // Writing to a worker that has died then fails in writeLine, so a message can be printed,
    // instead of a signal ending the program.
    std::signal (SIGPIPE, SIG_IGN);
    WorkerPipes worker;
    if (! startWorker (worker))
    {
        std::fprintf (stderr, "could not start the worker\n");
        return 1;
    }

    const std::string fx = std::string (TOVEL_TEST_PLUGIN_DIR) + "/TovelTestFx.vst3";
    std::string reply;
    if (! worker.writeLine ("{\"cmd\":\"load\",\"sampleRate\":48000,\"plugins\":[{\"path\":\"" + fx + "\"},{\"path\":\"" + fx
                            + "\"}]}")
        || ! worker.readLine (reply) || reply.find ("\"ok\"") == std::string::npos)
    {
        std::fprintf (stderr, "load failed: %s\n", reply.c_str());
        return 1;
    }

    std::vector<float> block ((size_t) frames * 2);
    for (int n = 0; n < frames; ++n)
        block[(size_t) (2 * n)] = block[(size_t) (2 * n + 1)] = 0.25f * (float) std::sin (0.01 * n);

    std::vector<double> seconds;
    // Positions advance by 2,048 a request, so the worker is given one continuous stretch of
    // playback.
    for (int i = 0; i < warmUpRequests + measuredRequests; ++i)
    {
        // Each request is built before the clock starts: the client has its block ready.
        const auto line = processLine (block, (long long) i * frames);
        const auto start = std::chrono::steady_clock::now();
        if (! worker.writeLine (line) || ! worker.readLine (reply))
        {
            std::fprintf (stderr, "the worker stopped answering\n");
            return 1;
        }
        const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        // Checked after the clock has stopped, so searching the reply is not timed.
        if (reply.find ("\"pcm\"") == std::string::npos)
        {
            std::fprintf (stderr, "process failed: %s\n", reply.substr (0, 200).c_str());
            return 1;
        }
        // Requests 0 to 49 are dropped. A failure returns earlier, so exactly 1,000 times reach
        // `percentile`.
        if (i >= warmUpRequests)
            seconds.push_back (elapsed);
    }

    ::close (worker.in);
    // Closing the worker's input above signals the end of requests; the wait then blocks until it
    // exits.
    int status = 0;
    ::waitpid (worker.pid, &status, 0);

    const double median = percentile (seconds, 0.5);
    const double p99 = percentile (seconds, 0.99);
    std::printf ("audio-insert process round trip, %d requests of %d stereo frames, two effects\n", measuredRequests, frames);
    // A fraction below 1 is faster than real time: 4.27 ms would print about 0.1.
    std::printf ("  median %.3f ms = %.4f of the %.1f ms block\n", median * 1000.0, median / blockSeconds, blockSeconds * 1000.0);
    std::printf ("  p99    %.3f ms = %.4f of the %.1f ms block\n", p99 * 1000.0, p99 / blockSeconds, blockSeconds * 1000.0);
    return 0;
}
