#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovel_test
{
class ChildProcess;

/** The name of the JACK server the test harness started (JACK_DEFAULT_SERVER), or empty. */
std::string harnessJackServer();

/** How a private server runs. `realtime`: its clients' process threads are SCHED_FIFO (jackd -R),
    as JACK does unless told otherwise; the tests' servers run without. `synchronous`: every cycle
    waits until each client has finished it (jackd -S), so what a client reads of another's ports
    belongs to one cycle however late the cycle runs; without it a cycle that overruns overlaps the
    next on a busy machine. */
struct JackServerMode
{
    bool realtime = false;
    bool synchronous = false;
};

/** A private JACK server with the dummy backend, for tests that need their own device
    (another buffer size, or output that no other test's engine mixes into). */
class JackServer
{
public:
    using Mode = JackServerMode;
    explicit JackServer (int sampleRate = 48000, int bufferSize = 256, Mode mode = {});
    ~JackServer();

    bool running() const { return started; }
    /** Stops the server, as a user stopping JACK would, and starts it again under the same
        name with the same settings after `down`; true once clients can connect again. */
    bool restart (std::chrono::milliseconds down = std::chrono::milliseconds (0));
    /** Stops the server's process where it stands (SIGSTOP), as a server hung inside would be:
        its clients' calls wait on it. `false` lets it go on. */
    void freeze (bool frozen);
    const std::string& name() const { return serverName; }
    /** "JACK_DEFAULT_SERVER=<name>" for a child's environment. */
    std::string envEntry() const { return "JACK_DEFAULT_SERVER=" + serverName; }

private:
    void stop();
    std::unique_ptr<ChildProcess> launch() const;
    /** Whether the launched server came to serve clients under its name. */
    bool serving (ChildProcess& server) const;

    std::string serverName;
    int rate = 48000;
    int frames = 256;
    Mode mode;
    std::unique_ptr<ChildProcess> process;
    bool started = false;
    int slotFd = -1; // a lock that bounds how many private servers run at once
};

/** Connects the output ports whose full names match `from` to the input ports that match `to`
    (JACK port regexes), the first to the first and so on, as a patch bay would; false when either
    side had no port in time or a connection failed. The connections outlive the call. */
bool connectJackPorts (const std::string& server, const std::string& from, const std::string& to,
                       int timeoutMs = 5000);

/** A JACK client of the test that records what other clients play: it connects its two
    inputs to the first two output ports of every client whose name begins with a prefix. With
    its inputs it is also an output device the engine can switch to, named after the client. */
class JackCapture
{
public:
    JackCapture (const std::string& server, const std::string& sourcePrefix = "JUCEJack",
                 const std::string& clientName = "tovel-capture");
    ~JackCapture();

    bool ok() const { return client != nullptr; }
    /** Connects to the source's ports once they exist; false when none appeared in time. */
    bool connectSources (int timeoutMs = 5000);
    /** Drops what was captured so far. */
    void clear();
    /** The largest absolute sample seen on either channel since the last clear. */
    float peak() const;
    /** A copy of the captured left channel (capped at 60 s). */
    std::vector<float> left() const;
    /** A copy of the captured right channel, frame for frame beside the left one. */
    std::vector<float> right() const;

private:
    static int processCallback (unsigned int frames, void* self);

    void* client = nullptr;
    void* inPorts[2] = { nullptr, nullptr };
    std::string prefix;
    mutable std::mutex lock;
    std::vector<float> leftSamples;
    std::vector<float> rightSamples;
    std::atomic<float> peakValue { 0.0f };
};
/** A JACK client of the test that plays a known signal into other clients' input ports: a ramp
    that steps by 1/8192 every frame and wraps every 4096 frames, so each sample tells its place. */
class JackSource
{
public:
    explicit JackSource (const std::string& server);
    ~JackSource();

    bool ok() const { return client != nullptr; }
    /** Connects the output to every input port whose full name matches the pattern (a JACK port
        regex); false when none appeared in time. */
    bool connectTo (const std::string& portPattern, int timeoutMs = 5000);
    /** The n-th sample of the signal: (n mod 4096 + 1) / 8192. */
    static float sampleAt (uint64_t n) { return (float) (n % 4096 + 1) / 8192.0f; }
    /** Where in the signal a sample lies (n mod 4096), or -1 when it is no sample of it. */
    static int phaseOf (float sample);
    /** Cycles the server reported late since the source started: a late cycle may lose or repeat
        a block of any client's signal. */
    int xruns() const { return xrunCount.load(); }

private:
    static int processCallback (unsigned int frames, void* self);
    static int xrunCallback (void* self);

    void* client = nullptr;
    void* outPort = nullptr;
    uint64_t played = 0;
    std::atomic<int> xrunCount { 0 };
};
} // namespace tovel_test
