// Cost of the master output stages per 256-frame block at 48 kHz, as a fraction of the block's
// real-time budget: the limiter, the recorder's push (writing a WAV file on its own thread) and the
// broadcaster's push (streaming to a loopback reader), alone and together.
#include "rackmond/host/master/MasterBroadcast.h"
#include "rackmond/host/master/MasterLimiter.h"
#include "rackmond/host/master/MasterRecorder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockFrames = 256;
constexpr int blocks = 6000;
// 256 frames at 48 kHz last 5,333,333 ns, so the pacing below comes to about 533 µs a block, and a
// run of 6000 blocks covers 32 s of audio in roughly 3.2 s.
constexpr double budgetNs = 1e9 * blockFrames / rate;
// Blocks are produced ten times faster than the device would, so the writer and sender threads
// keep up as they would in real use.
constexpr auto pacing = std::chrono::nanoseconds ((long long) (budgetNs / 10));

using Clock = std::chrono::steady_clock;

struct Figures
{
    // One duration per block, in nanoseconds. print() sorts them in place, so arrival order is
    // lost, and it needs at least one entry because it divides by the count and reads the last
    // element.
    std::vector<double> ns;
    void add (Clock::duration d) { ns.push_back ((double) std::chrono::duration_cast<std::chrono::nanoseconds> (d).count()); }
    void print (const char* name)
    {
        std::sort (ns.begin(), ns.end());
        double sum = 0;
        for (double v : ns)
            sum += v;
        const double mean = sum / (double) ns.size();
        // With 6000 sorted samples the index is 5940, so 59 samples lie above the printed value.
        const double p99 = ns[(size_t) ((double) ns.size() * 0.99)];
        std::printf ("%-34s mean %.5f   p99 %.5f   max %.5f   (x budget %.3f ms)\n", name, mean / budgetNs,
                     p99 / budgetNs, ns.back() / budgetNs, budgetNs / 1e6);
    }
};

/** Reads and discards what the broadcaster sends. */
struct LoopbackSink
{
    LoopbackSink()
    {
        listenFd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero-initialising leaves the port at 0, which makes bind pick a free one; getsockname
        // then reads back which it was.
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        ::bind (listenFd, (const sockaddr*) &addr, sizeof addr);
        ::listen (listenFd, 1);
        socklen_t len = sizeof addr;
        ::getsockname (listenFd, (sockaddr*) &addr, &len);
        port = ntohs (addr.sin_port);
        // Started last, once the socket is listening and the port is known, so a client can
        // connect even before the thread reaches accept4.
        reader = std::thread ([this] {
            const int fd = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::vector<char> buffer (65536);
            for (;;)
            {
                const ssize_t n = ::recv (fd, buffer.data(), buffer.size(), 0);
                // Zero means the sender closed the connection, negative an error; either ends the
                // thread.
                if (n <= 0)
                    break;
                bytes += (uint64_t) n;
            }
            ::close (fd);
        });
    }
    // The shutdown wakes a reader still blocked in accept4, as in the runs where nothing connects.
    // A reader already in recv ends only when its connection does, so the sender has to be stopped
    // before this runs or the join would hang.
    ~LoopbackSink()
    {
        ::shutdown (listenFd, SHUT_RDWR);
        reader.join();
        ::close (listenFd);
    }
    int listenFd = -1;
    int port = 0;
    std::atomic<uint64_t> bytes { 0 };
    std::thread reader;
};

/** Programme-like material that drives the limiter into reduction now and then. */
void fillBlock (std::vector<float>& left, std::vector<float>& right, int64_t at, std::mt19937& rng)
{
    std::uniform_real_distribution<float> noise (-0.1f, 0.1f);
    for (int i = 0; i < blockFrames; ++i)
    {
        // Time comes from the absolute frame number, so the sines continue without a jump from one
        // block to the next.
        const double t = (double) (at + i) / rate;
        // Swings between 0.1 and 1.3 once every 2 s, so the peaks pass full scale for only part of
        // each cycle.
        const double swell = 0.7 + 0.6 * std::sin (2.0 * M_PI * 0.5 * t);
        left[(size_t) i] = (float) (swell * std::sin (2.0 * M_PI * 220.0 * t)) + noise (rng);
        right[(size_t) i] = (float) (swell * std::sin (2.0 * M_PI * 331.0 * t)) + noise (rng);
    }
}

struct Stages
{
    bool limit = false, record = false, broadcast = false;
};

// Constructs every stage but starts, feeds and times only the chosen ones.
void run (const char* name, Stages stages, int limiterMode = 2)
{
    MasterLimiter limiter;
    limiter.prepare (rate);
    limiter.setSettings (-0.3, 0.05, limiterMode);
    MasterRecorder recorder;
    recorder.setSampleRate (rate);
    MasterBroadcast broadcast;
    LoopbackSink sink;
    // The process id keeps two benchmarks running at once from writing to the same file.
    const auto wav = std::filesystem::temp_directory_path() / ("master_output_benchmark-" + std::to_string (::getpid()) + ".wav");
    if (stages.record)
        recorder.start (juce::String (wav.string()));
    if (stages.broadcast)
        broadcast.start (sink.port);
    // Lets the started threads settle, so that their start-up stays out of the first timed blocks.
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

    std::vector<float> left (blockFrames), right (blockFrames);
    float* channels[2] = { left.data(), right.data() };
    // A fixed seed gives every run the same noise, which keeps their figures comparable.
    std::mt19937 rng (7);
    Figures figures;
    auto next = Clock::now();
    for (int b = 0; b < blocks; ++b)
    {
        fillBlock (left, right, (int64_t) b * blockFrames, rng);
        // The clock starts after the block is filled, so generating the signal is not counted.
        const auto begin = Clock::now();
        if (stages.limit)
            limiter.process (left.data(), right.data(), blockFrames);
        if (stages.record)
            recorder.push (channels, 2, blockFrames, (int64_t) b * blockFrames);
        if (stages.broadcast)
            broadcast.push (channels, 2, blockFrames);
        figures.add (Clock::now() - begin);
        // Steps from the previous deadline rather than from now, so a late block delays the
        // schedule once and the lateness does not add up.
        next += pacing;
        std::this_thread::sleep_until (next);
    }
    figures.print (name);
    broadcast.stop();
    recorder.stop();
    // Comes after the recorder has stopped. In runs without recording there is no file, and remove
    // just returns false.
    std::filesystem::remove (wav);
}
} // namespace

int main()
{
    std::printf ("master output stages, %d-frame blocks at %.0f Hz, %d blocks; cost as a fraction of the block budget\n",
                 blockFrames, rate, blocks);
    run ("limiter (programme release)", { true, false, false }, 2);
    run ("limiter (fixed release)", { true, false, false }, 1);
    run ("recorder push", { false, true, false });
    run ("broadcaster push", { false, false, true });
    run ("limiter + recorder + broadcaster", { true, true, true });
    return 0;
}
