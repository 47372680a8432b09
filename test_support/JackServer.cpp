#include "test_support/JackServer.h"

#include "test_support/ChildProcess.h"
#include "test_support/Eventually.h"
#include "test_support/FileText.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <jack/jack.h>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tovel_test
{
std::string harnessJackServer()
{
    const char* name = std::getenv ("JACK_DEFAULT_SERVER");
    return name != nullptr ? name : "";
}

namespace
{
// JACK's shared registry holds at most 8 servers per machine, and keeps the entry of a killed
// server until a server of the same name starts. Every server the tests start (the harness's of
// scripts/with-jack.sh too) takes one of these machine-wide slots and is named after it, so that
// however many test runs share the machine, they hold at most six entries and never leave one
// behind; the other two are left to servers that are not the tests'. The harness takes only from
// the first four, so that a private server can always start once another test's has stopped.
constexpr int SERVER_SLOTS = 6;
constexpr auto SLOT_WAIT = std::chrono::seconds (240);

/** The lock of a free slot, and the slot's number; -1 when none came free. */
int takeServerSlot (int& slotNumber)
{
    const auto end = std::chrono::steady_clock::now() + SLOT_WAIT;
    while (std::chrono::steady_clock::now() < end)
    {
        for (int slot = 0; slot < SERVER_SLOTS; ++slot)
        {
            const std::string path = "/tmp/tovel-test-jack-slot-" + std::to_string (slot) + ".lock";
            const int fd = ::open (path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                continue;
            if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
            {
                slotNumber = slot;
                return fd;
            }
            ::close (fd);
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return -1;
}

/** Ends a jackd still serving under this name. It can only be left over from a test that died
    (whoever held the slot's lock is gone), and clients would otherwise join it instead of the
    server this test starts. */
void killLeftOverServer (const std::string& serverName)
{
    const std::string nameArgument = std::string ("\0-n\0", 4) + serverName + std::string ("\0", 1);
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator ("/proc", error))
    {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of ("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = read_file (entry.path() / "cmdline");
        if (std::filesystem::path (cmdline.substr (0, cmdline.find ('\0'))).filename() == "jackd"
            && cmdline.find (nameArgument) != std::string::npos)
        {
            ::kill ((pid_t) std::stol (pid), SIGKILL);
            found.push_back (entry.path());
        }
    }
    // A zombie no longer serves; it stays until whoever adopted it reaps it.
    const auto gone = [&found]
    {
        for (const auto& process : found)
        {
            const std::string stat = read_file (process / "stat");
            const auto close = stat.rfind (')');
            if (close != std::string::npos && stat.compare (close, 3, ") Z") != 0)
                return false;
        }
        return true;
    };
    (void) eventually (gone, std::chrono::milliseconds (5000), std::chrono::milliseconds (20));
}
} // namespace

JackServer::JackServer (int sampleRate, int bufferSize, Mode serverMode)
    : rate (sampleRate), frames (bufferSize), mode (serverMode)
{
    int slot = -1;
    slotFd = takeServerSlot (slot);
    if (slotFd < 0)
    {
        // A server under a name of its own would leave a registry entry behind if it were killed.
        std::cerr << "no JACK server: all " << SERVER_SLOTS << " test server slots stayed taken for "
                  << SLOT_WAIT.count() << " s\n";
        return;
    }
    serverName = "tovel-test-slot-" + std::to_string (slot);
    killLeftOverServer (serverName);
    // Servers started at the same moment by parallel tests can trip over the registry: try again.
    // A registry filled by servers that are not the tests' (or by test runs of another checkout)
    // is waited out while other tests' servers stop, rather than counted as a failed start.
    std::string failures;
    const auto end = std::chrono::steady_clock::now() + SLOT_WAIT;
    bool toldFull = false;
    for (int attempt = 0; attempt < 4 && ! started;)
    {
        process = launch();
        started = serving (*process);
        if (started)
            break;
        process->kill (9);
        process->wait (5s);
        const std::string said = process->stderrAll (1s);
        if (said.find ("ervers already active") != std::string::npos && std::chrono::steady_clock::now() < end)
        {
            if (! toldFull)
                std::cerr << "JACK's server registry is full; waiting for another server to stop:\n" << said;
            toldFull = true;
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            continue;
        }
        failures += "attempt " + std::to_string (++attempt) + ": " + said + "\n";
        std::this_thread::sleep_for (std::chrono::milliseconds (200 + 150 * attempt));
    }
    if (! started)
        std::cerr << "no JACK server " << serverName << "; jackd wrote:\n" << failures;
}

bool JackServer::serving (ChildProcess& server) const
{
    // jack_wait looks once a second for up to 10 s; a jackd that has exited is not waited for.
    ChildProcess waiter ({ "jack_wait", "-s", serverName, "-w", "-t", "10" });
    for (int waited = 0; waited < 15000; waited += 50)
    {
        if (const auto code = waiter.wait (std::chrono::milliseconds (50)))
            return *code == 0 && server.running();
        if (! server.running())
            return false;
    }
    return false;
}

std::unique_ptr<ChildProcess> JackServer::launch() const
{
    std::vector<std::string> command { "jackd", mode.realtime ? "--realtime" : "--no-realtime", "-t", "10000", "-n", serverName };
    if (mode.synchronous)
        command.push_back ("-S");
    command.insert (command.end(), { "-d", "dummy", "-r", std::to_string (rate), "-p", std::to_string (frames) });
    return std::make_unique<ChildProcess> (command);
}

void JackServer::stop()
{
    if (! process)
        return;
    process->kill (15);
    process->kill (SIGCONT); // a frozen server takes its SIGTERM only once it runs
    if (! process->wait (5s))
    {
        process->kill (9);
        process->wait (5s);
    }
    process.reset();
    started = false;
}

void JackServer::freeze (bool frozen)
{
    if (process)
        process->kill (frozen ? SIGSTOP : SIGCONT);
}

bool JackServer::restart (std::chrono::milliseconds down)
{
    stop();
    std::this_thread::sleep_for (down);
    process = launch();
    // Clients are polled for rather than jack_wait, which looks only once a second: the test
    // wants the server back as soon as it is.
    for (int waited = 0; waited < 10000 && process->running(); waited += 20)
    {
        jack_status_t status {};
        if (auto* probe = jack_client_open ("tovel-probe", (jack_options_t) (JackNoStartServer | JackServerName), &status,
                                            serverName.c_str()))
        {
            jack_client_close (probe);
            started = true;
            break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return started;
}

JackServer::~JackServer()
{
    stop();
    if (slotFd >= 0)
        ::close (slotFd);
}

namespace
{
/** A server can refuse a client for a moment while another server starts or stops, as parallel
    tests' servers do: asked again for up to 2 s. */
jack_client_t* openClient (const std::string& name, const std::string& server)
{
    for (int attempt = 0;; ++attempt)
    {
        jack_status_t status {};
        if (auto* client = jack_client_open (name.c_str(), (jack_options_t) (JackNoStartServer | JackServerName), &status,
                                             server.c_str()))
            return client;
        if (attempt == 20)
            return nullptr;
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
}

void closeClient (void* client)
{
    if (client != nullptr)
    {
        jack_deactivate ((jack_client_t*) client);
        jack_client_close ((jack_client_t*) client);
    }
}
} // namespace

bool connectJackPorts (const std::string& server, const std::string& from, const std::string& to, int timeoutMs)
{
    auto* c = openClient ("tovel-patch", server);
    if (c == nullptr)
        return false;
    bool connected = false;
    for (int waited = 0; waited <= timeoutMs && ! connected; waited += 50)
    {
        const char** outs = jack_get_ports (c, from.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        const char** ins = jack_get_ports (c, to.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
        if (outs != nullptr && ins != nullptr)
        {
            connected = true;
            for (int i = 0; outs[i] != nullptr && ins[i] != nullptr; ++i)
            {
                const int result = jack_connect (c, outs[i], ins[i]);
                connected = (result == 0 || result == EEXIST) && connected;
            }
        }
        jack_free (outs);
        jack_free (ins);
        if (! connected)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    jack_client_close (c);
    return connected;
}

JackCapture::JackCapture (const std::string& server, const std::string& sourcePrefix, const std::string& clientName)
    : prefix (sourcePrefix)
{
    auto* c = openClient (clientName, server);
    if (c == nullptr)
        return;
    client = c;
    inPorts[0] = jack_port_register (c, "in_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    inPorts[1] = jack_port_register (c, "in_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback (c, &JackCapture::processCallback, this);
    jack_activate (c);
}

JackCapture::~JackCapture()
{
    closeClient (client);
}

bool JackCapture::connectSources (int timeoutMs)
{
    if (client == nullptr)
        return false;
    auto* c = (jack_client_t*) client;
    for (int waited = 0; waited <= timeoutMs; waited += 50)
    {
        const char** ports = jack_get_ports (c, (prefix + ".*").c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        bool connected = false;
        if (ports != nullptr)
        {
            for (int i = 0; ports[i] != nullptr; ++i)
            {
                const std::string name (ports[i]);
                const auto colon = name.find (':');
                const std::string port = colon == std::string::npos ? name : name.substr (colon + 1);
                // out_1 / out_2 style names: odd ones go left, even ones right.
                const bool right = ! port.empty() && (port.back() - '0') % 2 == 0;
                jack_connect (c, ports[i], jack_port_name ((jack_port_t*) inPorts[right ? 1 : 0]));
                connected = true;
            }
            jack_free (ports);
        }
        if (connected)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return false;
}

void JackCapture::clear()
{
    std::lock_guard<std::mutex> g (lock);
    leftSamples.clear();
    rightSamples.clear();
    peakValue = 0.0f;
}

float JackCapture::peak() const { return peakValue.load(); }

std::vector<float> JackCapture::left() const
{
    std::lock_guard<std::mutex> g (lock);
    return leftSamples;
}

std::vector<float> JackCapture::right() const
{
    std::lock_guard<std::mutex> g (lock);
    return rightSamples;
}

int JackCapture::processCallback (unsigned int frames, void* selfPtr)
{
    auto* self = static_cast<JackCapture*> (selfPtr);
    auto* l = (const float*) jack_port_get_buffer ((jack_port_t*) self->inPorts[0], frames);
    auto* r = (const float*) jack_port_get_buffer ((jack_port_t*) self->inPorts[1], frames);
    float blockPeak = 0.0f;
    for (unsigned int i = 0; i < frames; ++i)
        blockPeak = std::max (blockPeak, std::max (std::fabs (l[i]), std::fabs (r[i])));
    // Raise the peak only against its current value, so a clear() meanwhile is never undone.
    float current = self->peakValue.load();
    while (blockPeak > current && ! self->peakValue.compare_exchange_weak (current, blockPeak))
    {
    }
    // A test-side recorder: taking a lock here is fine, it is not the engine's audio thread.
    std::lock_guard<std::mutex> g (self->lock);
    if (self->leftSamples.size() < 48000u * 60u)
    {
        self->leftSamples.insert (self->leftSamples.end(), l, l + frames);
        self->rightSamples.insert (self->rightSamples.end(), r, r + frames);
    }
    return 0;
}
JackSource::JackSource (const std::string& server)
{
    auto* c = openClient ("tovel-source", server);
    if (c == nullptr)
        return;
    client = c;
    outPort = jack_port_register (c, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback (c, &JackSource::processCallback, this);
    jack_set_xrun_callback (c, &JackSource::xrunCallback, this);
    jack_activate (c);
}

int JackSource::xrunCallback (void* selfPtr)
{
    static_cast<JackSource*> (selfPtr)->xrunCount.fetch_add (1);
    return 0;
}

JackSource::~JackSource()
{
    closeClient (client);
}

bool JackSource::connectTo (const std::string& portPattern, int timeoutMs)
{
    if (client == nullptr)
        return false;
    auto* c = (jack_client_t*) client;
    for (int waited = 0; waited <= timeoutMs; waited += 50)
    {
        bool connected = false;
        if (const char** ports = jack_get_ports (c, portPattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput))
        {
            for (int i = 0; ports[i] != nullptr; ++i)
                connected = jack_connect (c, jack_port_name ((jack_port_t*) outPort), ports[i]) == 0 || connected;
            jack_free (ports);
        }
        if (connected)
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return false;
}

int JackSource::phaseOf (float sample)
{
    const float scaled = sample * 8192.0f;
    const int n = (int) scaled - 1;
    return scaled == std::floor (scaled) && n >= 0 && n < 4096 ? n : -1;
}

int JackSource::processCallback (unsigned int frames, void* selfPtr)
{
    auto* self = static_cast<JackSource*> (selfPtr);
    auto* out = (float*) jack_port_get_buffer ((jack_port_t*) self->outPort, frames);
    for (unsigned int i = 0; i < frames; ++i)
        out[i] = sampleAt (self->played++);
    return 0;
}
} // namespace tovel_test
