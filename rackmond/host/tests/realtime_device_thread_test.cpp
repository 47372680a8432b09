// The shared engine makes its device thread real-time itself, on a non-realtime JACK server and on
// an ALSA device that every machine has (a null PCM named in the test HOME's ~/.asoundrc), leaves
// a realtime JACK server's thread as JACK made it, and its render workers take the device thread's
// class; where the system allows neither SCHED_FIFO nor RealtimeKit, the thread stays as it is and
// one line on stderr says so, however often the device starts.
#include "SharedEngineProcess.h"

#include "test_support/Eventually.h"
#include "test_support/RealtimeThread.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sched.h>

#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using tovel_test::ThreadClass;

const std::string synth = host_test::bundle ("TovelTestSynth");
constexpr const char* nullDevice = "Tovel test null";

/** The test HOME's ~/.asoundrc: a null PCM with a hint, so that the device list shows it. */
void writeNullPcm (const tovel_test::TempHome& home)
{
    std::ofstream (home.home() / ".asoundrc") << "pcm.tovel_null {\n"
                                                 "    type null\n"
                                                 "    hint {\n"
                                                 "        show on\n"
                                                 "        description \""
                                              << nullDevice << "\"\n    }\n}\n";
}

std::optional<ThreadClass> deviceThread (pid_t pid)
{
    const auto named = tovel_test::threads_named (tovel_test::thread_classes (pid), "rackmond-audio");
    return named.size() == 1 ? std::optional<ThreadClass> (named[0]) : std::nullopt;
}

/** Two tracks, so that the device hands tracks to the render pool. */
bool loadTwoTracks (host_test::SharedEngine& engine)
{
    return ! engine.load ("a", synth).empty() && ! engine.load ("b", synth).empty();
}

std::string describe (const std::vector<ThreadClass>& threads)
{
    std::string text;
    for (const auto& t : threads)
        text += t.name + " " + tovel_test::class_text (t) + "; ";
    return text;
}

TEST (RealtimeDeviceThread, TheDeviceThreadRunsRealtimeOnEveryDeviceAndTheWorkersFollowIt)
{
    if (sched_param p { 1 }; sched_setscheduler (0, SCHED_FIFO, &p) != 0)
        GTEST_SKIP() << "this machine allows no SCHED_FIFO here (no rtprio limit, not privileged)";
    else
    {
        sched_param other {};
        sched_setscheduler (0, SCHED_OTHER, &other);
    }
    struct Case
    {
        const char* name;
        bool realtimeJack;
        bool alsaNull;
        /** The engine's own class, or empty where JACK's is kept. */
        const char* expected;
    };
    const std::vector<Case> cases {
        { "a JACK server without -R: the engine makes the thread SCHED_FIFO", false, false, "SCHED_FIFO 20" },
        { "a realtime JACK server: its own class is kept", true, false, "" },
        { "JUCE's ALSA thread, an ordinary one: made SCHED_FIFO after the switch", false, true, "SCHED_FIFO 20" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        tovel_test::TempHome home;
        if (c.alsaNull)
            writeNullPcm (home);
        host_test::SharedEngine engine ({}, { .realtime = c.realtimeJack });
        ASSERT_TRUE (engine.started()) << (engine.engine ? engine.engine->stderrText() : "the JACK server did not start");
        ASSERT_TRUE (loadTwoTracks (engine));
        if (c.alsaNull)
        {
            const auto set = engine.query (std::string ("set_audio_device ALSA||") + nullDevice, "audio_device_set");
            ASSERT_TRUE (set.value ("ok", false)) << set.dump();
        }
        const auto devices = engine.query ("audio_devices", "audio_devices");
        ASSERT_EQ (devices.value ("currentType", std::string()), c.alsaNull ? "ALSA" : "JACK") << devices.dump();
        // The helper acts within a few blocks, the workers at the next block after it.
        const pid_t pid = engine.engine->pid();
        std::vector<ThreadClass> threads;
        const bool settled = tovel_test::eventually (
            [&] {
                threads = tovel_test::thread_classes (pid);
                const auto device = deviceThread (pid);
                const auto workers = tovel_test::threads_named (threads, "rackmond-rend");
                if (! device || ! device->realtime() || workers.empty())
                    return false;
                for (const auto& w : workers)
                    if (w.policy != device->policy || w.priority != device->priority)
                        return false;
                return true;
            },
            10s, 20ms);
        EXPECT_TRUE (settled) << describe (threads);
        const auto device = deviceThread (pid);
        ASSERT_TRUE (device.has_value()) << describe (threads);
        if (c.expected[0] != '\0')
            EXPECT_EQ (tovel_test::class_text (*device), c.expected);
        else
            EXPECT_NE (tovel_test::class_text (*device), "SCHED_FIFO 20") << "JACK's thread was changed";
        EXPECT_EQ (engine.engine->stderrText().find ("is not real-time"), std::string::npos) << engine.engine->stderrText();
        EXPECT_EQ (engine.quit (false), 0);
    }
}

TEST (RealtimeDeviceThread, WhereNothingAllowsItTheThreadStaysAsItIsAndOneLineSaysHow)
{
    // No rtprio limit, no privilege to go beyond it, and no system bus to find RealtimeKit on.
    tovel_test::TempHome home;
    writeNullPcm (home);
    host_test::SharedEngine engine ({ "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tovel-test-bus" }, {},
                                    { "prlimit", "--rtprio=0", "--", "setpriv", "--bounding-set=-sys_nice",
                                      "--inh-caps=-sys_nice", "--" });
    ASSERT_TRUE (engine.started()) << (engine.engine ? engine.engine->stderrText() : "the JACK server did not start");
    ASSERT_TRUE (loadTwoTracks (engine));
    // The null PCM is the first device the engine finds; JACK's comes second.
    const auto devices = engine.query ("audio_devices", "audio_devices");
    ASSERT_EQ (devices.value ("currentType", std::string()), "ALSA") << devices.dump();
    std::string jackDevice;
    for (const auto& type : devices["types"])
        if (type.value ("type", std::string()) == "JACK" && ! type["devices"].empty())
            jackDevice = type["devices"][0];
    ASSERT_FALSE (jackDevice.empty()) << devices.dump();
    const pid_t pid = engine.engine->pid();
    const auto said = [&] { return engine.engine->stderrText().find ("is not real-time") != std::string::npos; };
    ASSERT_TRUE (tovel_test::eventually (said, 10s, 20ms)) << engine.engine->stderrText();
    // Another device, another thread: asked for again and refused again, without a second line.
    const auto alsaThread = deviceThread (pid);
    ASSERT_TRUE (alsaThread.has_value());
    const auto switched = engine.query ("set_audio_device JACK||" + jackDevice, "audio_device_set");
    ASSERT_TRUE (switched.value ("ok", false)) << switched.dump();
    // JUCE's ALSA thread is gone and JACK's has had its first block (it carries the name then).
    const auto handled = [&] {
        const auto device = deviceThread (pid);
        return device && device->tid != alsaThread->tid;
    };
    EXPECT_TRUE (tovel_test::eventually (handled, 10s, 20ms));
    std::this_thread::sleep_for (500ms);

    const auto threads = tovel_test::thread_classes (pid);
    const auto device = deviceThread (pid);
    ASSERT_TRUE (device.has_value()) << describe (threads);
    EXPECT_FALSE (device->realtime()) << describe (threads);
    for (const auto& w : tovel_test::threads_named (threads, "rackmond-rend"))
        EXPECT_FALSE (w.realtime()) << describe (threads);
    const std::string text = engine.engine->stderrText();
    const auto first = text.find ("is not real-time");
    EXPECT_EQ (text.find ("is not real-time", first + 1), std::string::npos) << text;
    for (const char* hint : { "RLIMIT_RTPRIO is 0", "no system bus", "audio group", "rtprio", "rtkit" })
        EXPECT_NE (text.find (hint), std::string::npos) << hint << " in " << text;
    EXPECT_EQ (engine.quit (false), 0);
}
} // namespace

namespace
{
TEST (RealtimeDeviceThread, RealtimeKitGrantsItWhereTheProcessMayNotItself)
{
    // A real rtkit-daemon asks polkit about every request; on a private system bus that needs a
    // polkitd of its own with rules that grant it, and a run of all three daemons that is not
    // reliable on the test machines. Faking either answer would prove nothing.
    GTEST_SKIP() << "RealtimeKit is not tested here: rtkit-daemon needs polkitd on the same system bus, which a test "
                    "cannot bring up reliably on a private bus, so the engine's RealtimeKit request is left untested";
}
} // namespace
