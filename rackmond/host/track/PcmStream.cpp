#include "rackmond/host/track/PcmStream.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/track/ServeState.h"

#include <poll.h>

#include <atomic>
#include <vector>

namespace
{
/** The per-track PCM stream thread runs while this is set. */
std::atomic<bool> g_renderRun { false };
} // namespace

PcmStream::~PcmStream()
{
    stop();
}

void PcmStream::start (ServeState& track, int port, double rate, int block)
{
    stop();
    cancel.store (false);
    g_renderRun.store (true);
    thread = std::thread ([this, &track, port, rate, block] { run (track, port, rate, block); });
}

void PcmStream::stop()
{
    g_renderRun.store (false);
    cancel.store (true);
    if (thread.joinable())
    {
        // A write blocked on a consumer that stopped reading returns once the socket is shut down.
        client.shutdown();
        thread.join();
    }
}

void PcmStream::run (ServeState& track, int port, double rate, int block)
{
    juce::Thread::setCurrentThreadName ("rackmond-pcm");
    // The stream's clock stands in for a device: this thread is the track's audio thread.
    const NativeAudioThreadScope audioThread;
    // A consumer that pauses then finds about two blocks waiting in this socket, not seconds.
    if (client.connect (port, cancel))
        client.limitUnsentBytes (block * 8);
    const double periodMs = block * 1000.0 / (rate > 0.0 ? rate : 44100.0);
    double due = juce::Time::getMillisecondCounterHiRes();
    juce::AudioBuffer<float> buffer (2, block);
    std::vector<float> interleaved ((size_t) block * 2, 0.0f);

    while (g_renderRun.load())
    {
        if (! client.connected())
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
            continue;
        }
        pollfd writable { client.descriptor(), POLLOUT, 0 };
        const int ready = ::poll (&writable, 1, 100);
        if (ready < 0 || (ready > 0 && (writable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0))
            break;
        if (ready == 0)
        {
            due = juce::Time::getMillisecondCounterHiRes();
            continue;
        }
        track.renderer.renderInto (buffer, -1);
        const float* l = buffer.getReadPointer (0);
        const float* r = buffer.getReadPointer (buffer.getNumChannels() > 1 ? 1 : 0);
        for (int i = 0; i < block; ++i)
        {
            interleaved[(size_t) i * 2] = l[i];
            interleaved[(size_t) i * 2 + 1] = r[i];
        }
        // A consumer that stalls holds the write back for as long as it stalls; the clock is
        // re-anchored afterwards instead of the stream ending.
        if (! client.writeAll (interleaved.data(), interleaved.size() * sizeof (float), -1))
            break;
        due += periodMs;
        const double wait = due - juce::Time::getMillisecondCounterHiRes();
        if (wait > 1.0)
            std::this_thread::sleep_for (std::chrono::milliseconds ((int) wait));
        else if (wait < -100.0)
            due = juce::Time::getMillisecondCounterHiRes();
    }
    client.close();
}
