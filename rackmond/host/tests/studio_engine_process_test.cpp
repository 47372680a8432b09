// The studio_engine family through `rackmond serve --multi` on a private JACK server: a whole
// Studio session as a client would run it, from configure to release, with a clip heard on the
// device and recorded back from the device input into a two-lane take; and the refusals the
// process gives for malformed, out-of-range and trailing text and for its own preconditions.
#include "SharedEngineProcess.h"

#include "test_support/BusyCores.h"
#include "test_support/Eventually.h"
#include "test_support/FileText.h"
#include "test_support/NativeRackFixtures.h"
#include "test_support/NativeSourceTestFiles.h"
#include "test_support/TakeTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sched.h>
#include <sys/statvfs.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{
using host_test::SharedEngine;
using namespace rack_fixtures;

const std::string takeId = "00112233445566778899aabbccddeeff";
const std::string unity = " 1 0 0 0 0 0";

/** The engine's studio_engine and input_monitor requests, numbered from 1. */
struct Client
{
    nlohmann::json studio (const std::string& action)
    {
        const auto reply = engine.query ("studio_engine " + std::to_string (++request) + " " + action, "studio_engine");
        EXPECT_EQ (reply.is_object() ? reply.value ("requestId", 0) : 0, request) << action;
        return reply;
    }
    /** The reply, when it comes within the limit; null otherwise. */
    nlohmann::json studioWithin (const std::string& action, std::chrono::milliseconds limit)
    {
        engine.send ("studio_engine " + std::to_string (++request) + " " + action);
        const auto line = engine.lineStartingWith ("studio_engine ", limit);
        return line ? nlohmann::json::parse (line->substr (14)) : nlohmann::json();
    }
    std::string error (const std::string& action) { return errorOf (studio (action)); }
    std::string monitor (const std::string& action)
    {
        return errorOf (engine.query ("input_monitor " + action + " " + std::to_string (++request), "input_monitor"));
    }
    static std::string errorOf (const nlohmann::json& reply)
    {
        return reply.is_object() ? reply.value ("error", "no error member") : "no reply";
    }
    /** Polls the status until the condition holds; the last status. */
    nlohmann::json statusUntil (const std::function<bool (const nlohmann::json&)>& done, std::chrono::milliseconds limit = 10s)
    {
        auto status = studio ("status");
        tovel_test::eventually (
            [&] {
                if (done (status))
                    return true;
                (void) monitor ("heartbeat");
                status = studio ("status");
                return done (status);
            },
            limit, 20ms);
        return status;
    }

    SharedEngine& engine;
    uint64_t request = 0;
};

float peakOf (const nlohmann::json& meter)
{
    return std::max (meter.value ("pkL", 0.0f), meter.value ("pkR", 0.0f));
}

/** The left channel of a float WAV. */
std::vector<float> leftOf (const std::string& path)
{
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (juce::File (path).createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
    return std::vector<float> (buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
}

TEST (StudioEngineProcess, AStudioSessionFromConfigureToRelease)
{
    // A take folder whose path needs escaping in every reply line.
    tovel_test::TempDir dir;
    const fs::path home = dir.path() / "ho\"me\\";
    const fs::path config = home / ".config";
    START_ENGINE (engine, std::vector<std::string> { "HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string() });
    Client client { engine };
    const auto wav = host_test::sineWav (dir, 96000);
    ASSERT_FALSE (wav.empty());

    // The monitor's input restarts the device: the capture and the loop from the device output
    // back to its input are made after it.
    ASSERT_EQ (client.monitor ("open 0"), "");
    auto capture = host_test::captureOf (engine);
    ASSERT_NE (capture, nullptr);
    ASSERT_TRUE (tovel_test::connectJackPorts (engine.jack.name(), "JUCEJack:out_1", "JUCEJack:in_1"));

    // Configure eight lanes while muted.
    ASSERT_EQ (client.error ("output 0"), "");
    auto reply = client.studio ("configure 8 1 2 3 4 5 6 7 8");
    ASSERT_EQ (reply["error"], "");
    ASSERT_EQ (reply["trackMeters"].size(), 8u);
    EXPECT_EQ (reply["trackMeters"][7]["lane"], 8);
    EXPECT_FALSE (reply["transport"]["valid"].get<bool>());
    ASSERT_TRUE (client.statusUntil ([] (const nlohmann::json& s) { return s["outputMuted"].get<bool>(); })["outputMuted"].get<bool>());

    reply = client.studio ("activate");
    ASSERT_EQ (reply["error"], "");
    EXPECT_TRUE (reply["selected"].get<bool>());

    // Lanes 1 and 2 record device input 0, lane 3 plays the clip through an EQ and a compressor.
    std::string routes = "routes 1 8 0 -1 1 0 0 -1 1 0";
    for (int lane = 3; lane <= 8; ++lane)
        routes += " -1 -1 0 0";
    std::string mix = "mix 1 8";
    for (int strip = 0; strip < 11; ++strip)
        mix += strip == 2 ? " 1 0 0.02 0.02 0 0" : unity;
    const struct
    {
        const char* what;
        std::string text;
    } setup[] = {
        { "routes", routes },
        { "mix", mix },
        { "rack", "rack track 3 1 " + writeRack (rack (0, { eqDevice (5, 0.0), compressorDevice (6) }), false) },
        { "sends", "sends 1 0.5 0.5 0.4 1 0.3 0.35 4000" },
        { "limit", "limit -0.3 0.05 2" },
        { "analysis", "analysis 2 track 3 master 0" },
        { "asset_load", "asset_load 5 " + juce::Base64::toBase64 (juce::String (wav)).toStdString() },
    };
    for (const auto& step : setup)
        EXPECT_EQ (client.error (step.text), "") << step.what;
    reply = client.statusUntil ([] (const nlohmann::json& s) { return ! s["assets"].empty(); });
    ASSERT_EQ (reply["assets"].size(), 1u) << reply.dump();
    EXPECT_EQ (reply["assets"][0]["frames"], 96000);
    ASSERT_EQ (client.error ("clips 1 1 1 3 5 0 0 96000 1 0 0"), "");

    ASSERT_EQ (client.monitor ("enable 0"), "");
    ASSERT_EQ (client.error ("output 1"), "");
    ASSERT_EQ (client.error ("transport 1 1 1 0 1 0 96000 120 4 4 0"), "");
    ASSERT_TRUE (host_test::waitForPeak (*capture, true)) << client.studio ("status").dump();
    capture->clear();
    std::this_thread::sleep_for (300ms);
    EXPECT_NEAR (capture->peak(), 0.5f, 0.05f) << "the clip heard on the device at unity";

    reply = client.statusUntil ([] (const nlohmann::json& s) { return s["recordingTiming"]["settled"].get<bool>(); });
    EXPECT_EQ (reply["failure"], 0);
    EXPECT_TRUE (reply["transport"]["valid"].get<bool>());
    EXPECT_TRUE (reply["transport"]["playing"].get<bool>());
    EXPECT_EQ (reply["transport"]["revision"], 1);
    EXPECT_EQ (reply["mixRevision"], 1);
    EXPECT_EQ (reply["routeRevision"], 1);
    EXPECT_EQ (reply["clipRevision"], 1);
    EXPECT_TRUE (reply["recordingTiming"]["valid"].get<bool>());
    EXPECT_NEAR (peakOf (reply["trackMeters"][2]["meter"]), 0.5f, 0.05f) << "lane 3 plays the clip";
    EXPECT_EQ (peakOf (reply["trackMeters"][0]["meter"]), 0.0f) << "lane 1 records its input but plays no clip";
    EXPECT_GT (peakOf (reply["sendMeters"][0]), 0.0f) << "lane 3 sends to A";
    EXPECT_GT (peakOf (reply["masterMeter"]), 0.3f);
    EXPECT_GT (peakOf (reply["outputMeter"]), 0.3f);
    EXPECT_EQ (reply["outputMeter"]["generation"], reply["generation"]);
    EXPECT_TRUE (reply["deviceTiming"]["valid"].get<bool>());
    EXPECT_EQ (reply["deviceTiming"]["sampleRate"], 48000);

    reply = client.studio ("analysis_status");
    ASSERT_EQ (reply["pluginMeters"].size(), 2u) << reply.dump();
    EXPECT_EQ (reply["pluginMeters"][0]["target"], "track");
    EXPECT_EQ (reply["pluginMeters"][0]["lane"], 3);
    EXPECT_TRUE (reply["pluginMeters"][0].contains ("compressorMeters"));
    EXPECT_EQ (reply["pluginMeters"][1]["target"], "master");

    // Record about a second of lanes 1 and 2, then stop and wait for the take's files.
    ASSERT_EQ (client.monitor ("heartbeat"), "");
    ASSERT_EQ (client.error ("take_start " + takeId + " 2 1 2 2 1 0 0 1 0 96000 120 4 4 1"), "");
    reply = client.statusUntil ([] (const nlohmann::json& s) { return s["transport"]["recording"].get<bool>(); });
    EXPECT_TRUE (reply["take"]["pending"].get<bool>());
    for (int i = 0; i < 10; ++i)
    {
        std::this_thread::sleep_for (100ms);
        ASSERT_EQ (client.monitor ("heartbeat"), "");
    }
    ASSERT_EQ (client.error ("transport 3 0 0 0 1 0 96000 120 4 4 0"), "");
    reply = client.statusUntil ([] (const nlohmann::json& s) { return ! s["take"]["pending"].get<bool>(); });
    ASSERT_FALSE (reply["take"]["pending"].get<bool>()) << reply.dump();
    EXPECT_EQ (reply["take"]["id"], takeId);
    ASSERT_EQ (reply["take"]["lanes"].size(), 2u);
    for (const auto& lane : reply["take"]["lanes"])
    {
        SCOPED_TRACE (lane.dump());
        EXPECT_TRUE (lane["complete"].get<bool>());
        EXPECT_EQ (lane["failure"], 0);
        EXPECT_EQ (lane["sampleRate"], 48000);
        EXPECT_EQ (lane["channels"], 2);
        EXPECT_GT (lane["writtenFrames"].get<uint64_t>(), 24000u);
        EXPECT_GE (lane["recordingDelayFrames"].get<int>(), 0);
        const fs::path audio = lane["audioPath"].get<std::string>();
        EXPECT_EQ (audio.parent_path(), config / "TovelSession" / "native-takes");
        EXPECT_TRUE (fs::exists (lane["journalPath"].get<std::string>()));
        const auto samples = leftOf (audio.string());
        ASSERT_EQ (samples.size(), lane["writtenFrames"].get<size_t>());
        float peak = 0.0f;
        double energy = 0.0;
        for (const float x : samples)
        {
            peak = std::max (peak, std::fabs (x));
            energy += (double) x * x;
        }
        EXPECT_NEAR (peak, 0.5f, 0.05f) << "the clip came back through the device input";
        EXPECT_NEAR (std::sqrt (energy / (double) samples.size()), 0.5 / std::sqrt (2.0), 0.05) << "a whole sine";
    }
    EXPECT_EQ (reply["take"]["lanes"][0]["lane"], 1);

    reply = client.studio ("stop");
    EXPECT_EQ (reply["error"], "");
    EXPECT_EQ (reply["failure"], 5) << "owned with no engine attached";
    EXPECT_TRUE (host_test::waitForPeak (*capture, false)) << "stopped: silent";
    EXPECT_EQ (client.error ("release"), "");
    EXPECT_FALSE (client.studio ("status")["selected"].get<bool>());
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

TEST (StudioEngineProcess, RefusalsReachTheClientAsTheirSentences)
{
    START_ENGINE (engine);
    Client client { engine };
    struct Case
    {
        const char* what;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> beforeConfigure = {
        { "status with more", "status now", "unexpected status data" },
        { "routes", "routes 1 1 0 -1 0 0", "configure native engine first" },
        { "mix", "mix 1 1" + unity + unity + unity + unity, "configure native engine first" },
        { "a source before configure", "asset_status", "Configure native engine before loading sources" },
        { "output 2", "output 2", "invalid native output control" },
        { "output with more", "output 0 0", "unexpected native output data" },
        { "audible output without an engine", "output 1", "activate native Studio and enable input before audible output" },
        { "configure with a minus sign", "configure -4294967295 5", "invalid lane count" },
        { "configure with more", "configure 1 7 x", "unexpected configure data" },
    };
    for (const auto& c : beforeConfigure)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (client.error (c.text), c.expected);
    }

    ASSERT_FALSE (engine.load ("a", host_test::bundle ("TovelTestSynth")).empty());
    ASSERT_EQ (client.error ("output 0"), "");
    EXPECT_EQ (client.error ("activate"), "stop legacy tracks, streaming and captures before native Studio activation")
        << "a published track";
    ASSERT_TRUE (engine.send ("t a unload"));
    ASSERT_EQ (client.error ("configure 2 7 9"), "");

    const std::vector<Case> engineActions = {
        { "an unknown word", "bogus", "unknown native Studio action" },
        { "analysis of a lane that is no track", "analysis 1 track 8", "invalid or duplicate analysis target" },
        { "sends with more", "sends 1 0.5 0.5 0.4 1 0.3 0.35 4000 1", "invalid send parameters" },
        { "a positive ceiling", "limit 1 0.1 2", "invalid output limiter settings" },
        { "routes for one lane of two", "routes 1 2 0 -1 0 0", "invalid input route" },
        { "a negative routes revision", "routes -1 2 0 -1 0 0 0 -1 0 0", "invalid route snapshot" },
        { "a transport with more", "transport 1 1 0 0 0 0 0 120 4 4 0 0", "invalid transport" },
        { "a recording transport without a take", "transport 1 1 0 0 0 0 0 120 4 4 1",
          "start a native take before recording transport" },
        { "a soloed master", "mix 1 2" + unity + unity + unity + unity + " 1 0 0 0 0 1", "invalid mix or full control queue" },
        { "send A's rack with a lane", "rack sendA 1 1 0", "invalid rack target or full control queue" },
        { "a rack with more", "rack track 7 1 0 0", "invalid rack" },
        { "a take id in capitals", "take_start 00112233445566778899AABBCCDDEEFF 1 7 1 1 0 0 0 0 0 120 4 4 1",
          "invalid native take identity or lane count" },
        { "a take before activation", "take_start " + takeId + " 1 7 1 1 0 0 0 0 0 120 4 4 1", "native engine is not running" },
        { "release while muted and stopped", "release", "" },
    };
    for (const auto& c : engineActions)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (client.error (c.text), c.expected);
    }

    const auto negative = engine.query ("studio_engine -5 status", "studio_engine");
    EXPECT_EQ (negative["requestId"], 0) << "a negative request id is no id";
    EXPECT_EQ (negative["error"], "unknown native Studio action") << "and the action begins at the minus sign";
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}
// A request of either family too long to keep still gets its one reply, with its family's error,
// and the engine goes on answering.
TEST (StudioEngineProcess, ARequestTooLongToKeepIsAnsweredWithItsFamilysError)
{
    START_ENGINE (engine);
    Client client { engine };
    const std::string padding (17u << 20, 'A');
    struct Case
    {
        const char* what;
        std::string line;
        std::string keyword;
        uint64_t requestId;
        std::string error;
    };
    const std::vector<Case> cases = {
        { "a source of 17 MiB", "studio_engine 41 asset_load 1 " + padding, "studio_engine", 41,
          "native Studio request line is too long" },
        { "a monitor rack of 17 MiB", "input_monitor rack 0 42 " + padding, "input_monitor", 42,
          "input monitor request line is too long" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (engine.send (c.line));
        const auto line = engine.lineStartingWith (c.keyword + " ", 20s);
        ASSERT_TRUE (line.has_value()) << "no reply";
        const auto reply = nlohmann::json::parse (line->substr (c.keyword.size() + 1));
        EXPECT_EQ (reply["requestId"], c.requestId);
        EXPECT_EQ (reply["error"], c.error);
        EXPECT_EQ (client.error ("status"), "") << "the engine goes on";
    }
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

std::string base64Path (const fs::path& path)
{
    return juce::Base64::toBase64 (juce::String (path.string())).toStdString();
}

/** The file with every byte of [from, from + count) inverted, or only its first `keep` bytes. */
fs::path damaged (const fs::path& source, const fs::path& path, size_t from, size_t count, size_t keep)
{
    auto bytes = tovel_test::read_file (source);
    for (size_t i = from; i < from + count && i < bytes.size(); ++i)
        bytes[i] = (char) ~bytes[i];
    bytes.resize (std::min (keep, bytes.size()));
    juce::File (path.string()).replaceWithData (bytes.data(), bytes.size());
    return path;
}

TEST (StudioEngineProcess, NoSourceHoldsTheEngineAndADamagedOneIsRefused)
{
    tovel_test::TempDir dir;
    const auto fifo = dir.path() / "fifo.wav";
    ASSERT_TRUE (native_source_test::makeFifo (fifo));
    const auto socketPath = dir.path() / "socket.wav";
    native_source_test::BoundSocket socket (socketPath);
    ASSERT_TRUE (socket.ok());
    fs::create_directory (dir.path() / "folder.wav");
    const fs::path wav = host_test::sineWav (dir, 96000);
    ASSERT_FALSE (wav.empty());
    const auto flac = dir.path() / "sine.flac";
    juce::FlacAudioFormat flacFormat;
    ASSERT_TRUE (native_source_test::writeAudioFile (flacFormat, flac, 48000, 2, 16, 96000, [] (int, int64_t i) {
        return native_source_test::sine (440.0, 48000.0, i);
    }));
    const size_t wavBytes = (size_t) fs::file_size (wav), flacBytes = (size_t) fs::file_size (flac);
    const auto chunkPastItsEnd = dir.path() / "chunk.wav";
    const auto chunk = native_source_test::wavWithAChunkPastItsEnd();
    ASSERT_TRUE (juce::File (chunkPastItsEnd.string()).replaceWithData (chunk.data(), chunk.size()));

    START_ENGINE (engine);
    Client client { engine };
    ASSERT_EQ (client.error ("configure 1 9"), "");
    struct Case
    {
        const char* what;
        fs::path source;
        std::string expected;
    };
    const std::string unreadable = "Unsupported or unreadable native source file";
    const std::vector<Case> cases = {
        { "a FIFO nobody writes to", fifo, unreadable },
        { "a character device", "/dev/zero", unreadable },
        { "a socket", socketPath, unreadable },
        { "a directory", dir.path() / "folder.wav", unreadable },
        { "a WAV with a chunk past its end", chunkPastItsEnd, "Native source format or decoded frame budget is unsupported" },
        { "a WAV cut short of the 96,000 frames it declares", damaged (wav, dir.path() / "cut.wav", 0, 0, wavBytes / 2),
          "Native source decoding failed" },
        { "a FLAC with flipped bytes", damaged (flac, dir.path() / "flipped.flac", flacBytes / 2, 16, flacBytes),
          "Native source decoding failed" },
        { "a whole WAV", wav, "" },
    };
    uint64_t asset = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A configure right after the load starts does not wait for the loader. The limit bounds
        // the configure's own round trip (a few hundred ms on a busy machine), not the loader's.
        ASSERT_EQ (client.error ("asset_load " + std::to_string (++asset) + " " + base64Path (c.source)), "");
        const auto configured = client.studioWithin ("configure 1 9", 5000ms);
        ASSERT_TRUE (configured.is_object()) << "no answer to configure within 5 s";
        EXPECT_EQ (configured["error"], "");
        EXPECT_EQ (configured["sourceLoading"], 0);

        // Left alone, the load ends with the source's verdict.
        ASSERT_EQ (client.error ("asset_load " + std::to_string (++asset) + " " + base64Path (c.source)), "");
        const auto status = client.statusUntil ([] (const nlohmann::json& s) { return s["sourceLoading"] == 0; });
        EXPECT_EQ (status["sourceLoading"], 0);
        EXPECT_EQ (status["sourceError"], c.expected);
        EXPECT_EQ (status["assets"].size(), c.expected.empty() ? 1u : 0u);
    }
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

/** The asset of that id in a status, or an empty object. */
nlohmann::json assetOf (const nlohmann::json& status, uint64_t id)
{
    for (const auto& asset : status["assets"])
        if (asset["id"] == id)
            return asset;
    return nlohmann::json::object();
}

TEST (StudioEngineProcess, ClipsStartOnTheirFrameWhateverTheSourceFormatAndName)
{
    tovel_test::TempDir dir;
    // Every source is one second of silence with a click 0.3 s in: frame 14,400 at 48 kHz.
    const auto click = [&] (juce::AudioFormat& format, const std::string& name, double rate, int channels) {
        const auto path = dir.path() / name;
        const int64_t at = std::llround (0.3 * rate);
        EXPECT_TRUE (native_source_test::writeAudioFile (format, path, rate, channels, 16, (int64_t) rate,
                                                         [at] (int, int64_t i) { return i == at ? 0.8f : 0.0f; }));
        return path;
    };
    juce::WavAudioFormat wavFormat;
    juce::AiffAudioFormat aiffFormat;
    juce::OggVorbisAudioFormat oggFormat;
    const std::vector<std::string> cbr { "-b", "192" }, vbr { "-V", "2" };
    const auto mp3 = [&] (const std::string& name, double rate, int channels, const std::vector<std::string>& options) {
        const auto path = dir.path() / (name + ".mp3");
        EXPECT_TRUE (native_source_test::lame (click (wavFormat, name + ".wav", rate, channels), path, options))
            << "lame is missing: run scripts/install-deps.sh";
        return path;
    };
    const auto reference = click (wavFormat, "reference.wav", 48000, 1);
    const auto renamed = [&] (const fs::path& from, const std::string& name) {
        fs::copy_file (from, dir.path() / name);
        return dir.path() / name;
    };
    struct Case
    {
        const char* what;
        fs::path source;
    };
    const std::vector<Case> cases = {
        { "an MP3 at 44.1 kHz, mono, CBR", mp3 ("a", 44100, 1, cbr) },
        { "an MP3 at 44.1 kHz, stereo, CBR", mp3 ("b", 44100, 2, cbr) },
        { "an MP3 at 44.1 kHz, mono, VBR", mp3 ("c", 44100, 1, vbr) },
        { "an MP3 at 44.1 kHz, stereo, VBR", mp3 ("d", 44100, 2, vbr) },
        { "an MP3 at 48 kHz, mono, CBR", mp3 ("e", 48000, 1, cbr) },
        { "an MP3 at 48 kHz, stereo, CBR", mp3 ("f", 48000, 2, cbr) },
        { "an MP3 at 48 kHz, mono, VBR", mp3 ("g", 48000, 1, vbr) },
        { "an MP3 at 48 kHz, stereo, VBR", mp3 ("h", 48000, 2, vbr) },
        { "a WAV named .mp3", renamed (reference, "wav.mp3") },
        { "an AIFF at 44.1 kHz without an extension", click (aiffFormat, "aiff", 44100, 2) },
    };
    const auto cutOgg = dir.path() / "cut.oga";
    const auto cutBytes = native_source_test::oggCutInItsFirstAudioPage (
        tovel_test::read_file (click (oggFormat, "whole.ogg", 48000, 2)));
    ASSERT_FALSE (cutBytes.empty());
    ASSERT_TRUE (juce::File (cutOgg.string()).replaceWithData (cutBytes.data(), cutBytes.size()));

    // On a busy machine an overrunning cycle of an asynchronous server overlaps the next, and the
    // capture can read one output port before the engine has written it and the other after.
    START_ENGINE (engine, std::vector<std::string> {}, tovel_test::JackServer::Mode { .synchronous = true });
    Client client { engine };
    ASSERT_EQ (client.monitor ("open 0"), "");
    auto capture = host_test::captureOf (engine);
    ASSERT_NE (capture, nullptr);
    const std::vector<std::string> steps = { "output 0", "configure 1 1", "activate", "routes 1 1 -1 -1 0 0",
                                             "mix 1 1" + unity + unity + unity + unity };
    for (const auto& step : steps)
        ASSERT_EQ (client.error (step), "") << step;

    // Asset 1 is the reference; asset 2 + i is case i.
    const auto load = [&] (uint64_t id, const fs::path& source) {
        EXPECT_EQ (client.error ("asset_load " + std::to_string (id) + " " + base64Path (source)), "");
        return client.statusUntil ([] (const nlohmann::json& s) { return s["sourceLoading"] == 0; });
    };
    for (uint64_t id = 1; id <= cases.size() + 1; ++id)
    {
        SCOPED_TRACE (id == 1 ? "the reference" : cases[id - 2].what);
        const auto status = load (id, id == 1 ? reference : cases[id - 2].source);
        EXPECT_EQ (status["sourceError"], "");
        EXPECT_EQ (assetOf (status, id).value ("frames", 0), 48000) << "the source's length, at 48 kHz";
    }
    EXPECT_EQ (load (99, cutOgg)["sourceError"], "Native source decoding failed") << "an Ogg cut short";

    // Clip pair i starts at 0.5 s x i: the reference on the left, case i on the right.
    constexpr int spacing = 24000;
    std::string plan = "clips_mix 1 " + std::to_string (2 * cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const std::string start = " " + std::to_string (spacing * i) + " 0 " + std::to_string (spacing) + " 0.25 0 0 ";
        plan += " " + std::to_string (2 * i + 1) + " 1 1" + start + "-1 0";
        plan += " " + std::to_string (2 * i + 2) + " 1 " + std::to_string (i + 2) + start + "1 0";
    }
    ASSERT_EQ (client.error (plan), "");
    ASSERT_EQ (client.monitor ("enable 0"), "");
    ASSERT_EQ (client.error ("output 1"), "");
    capture->clear();
    ASSERT_EQ (client.error ("transport 1 1 1 0 0 0 0 120 4 4 0"), "");
    const auto playing = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - playing < std::chrono::milliseconds (500 * cases.size() + 1500))
    {
        std::this_thread::sleep_for (100ms);
        ASSERT_EQ (client.monitor ("heartbeat"), "");
    }

    // Both sides of a pair come out of the same device blocks: their clicks must coincide.
    // Frame i of either copy is the same device frame; the later copy may hold a few more.
    auto left = capture->left(), right = capture->right();
    left.resize (std::min (left.size(), right.size()));
    right.resize (left.size());
    const auto first = std::find_if (left.begin(), left.end(), [] (float x) { return std::fabs (x) > 0.2f; });
    ASSERT_NE (first, left.end()) << "the reference never played";
    const size_t start = (size_t) (first - left.begin());
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE (cases[i].what);
        const size_t from = start + spacing * i - spacing / 4, to = from + spacing / 2;
        const auto onTime = native_source_test::loudestFrame (left, from, to);
        const auto heard = native_source_test::loudestFrame (right, from, to);
        ASSERT_GE (heard, 0) << "the capture ended before this pair";
        EXPECT_GT (std::fabs (left[(size_t) onTime]), 0.2f);
        EXPECT_GT (std::fabs (right[(size_t) heard]), 0.2f) << "the click is heard";
        EXPECT_NEAR (heard, onTime, 1) << "frames late (a positive figure) or early";
    }
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}

/** An activated two-lane engine recording device input 0 on both lanes, playing at transport
    revision 1 with its recording timing settled; false when it got no further. */
bool recordingReady (Client& client)
{
    const auto refused = [] (const std::string& step, const std::string& error)
    {
        if (error.empty())
            return false;
        ADD_FAILURE() << step << ": " << error;
        return true;
    };
    if (refused ("input_monitor open 0", client.monitor ("open 0")))
        return false;
    for (const std::string step : { "output 0", "configure 2 1 2", "activate", "routes 1 2 0 -1 1 0 0 -1 1 0" })
        if (refused (step, client.error (step)))
            return false;
    if (refused ("input_monitor enable 0", client.monitor ("enable 0"))
        || refused ("transport", client.error ("transport 1 1 0 0 0 0 0 120 4 4 0")))
        return false;
    const auto status
        = client.statusUntil ([] (const nlohmann::json& s) { return s["recordingTiming"]["settled"].get<bool>(); });
    EXPECT_TRUE (status["recordingTiming"]["settled"].get<bool>()) << "recording timing never settled: " << status.dump();
    return status["recordingTiming"]["settled"].get<bool>();
}

/** The take folder's entries. */
std::vector<fs::path> filesIn (const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator (folder, error))
        files.push_back (entry.path());
    return files;
}

/** The whole 40-byte records after a journal's header: their count and frames. */
std::pair<uint64_t, uint64_t> journalled (const std::string& journal)
{
    uint64_t records = 0, frames = 0;
    for (size_t at = 56; at + 40 <= journal.size(); at += 40, ++records)
        frames += take_test::le<uint32_t> (journal, at + 32);
    return { records, frames };
}

TEST (StudioEngineProcess, AFailedTakeStartLeavesNoFileAndAKilledEngineLeavesLanesThatRead)
{
    tovel_test::TempDir dir;
    const fs::path config = dir.path() / ".config";
    const fs::path folder = config / "TovelSession" / "native-takes";
    START_ENGINE (engine, std::vector<std::string> { "HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + config.string() });
    Client client { engine };
    ASSERT_TRUE (recordingReady (client));

    // Revision 1 has been published already: the session takes the lanes but cannot start.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        SCOPED_TRACE (attempt);
        const auto reply = client.studio ("take_start " + takeId + " 2 1 2 1 1 0 0 0 0 0 120 4 4 1");
        EXPECT_EQ (reply["error"], "native recording start rejected; poll for finalization");
        EXPECT_FALSE (reply["take"]["pending"].get<bool>());
        ASSERT_EQ (reply["take"]["lanes"].size(), 2u);
        EXPECT_EQ (reply["take"]["lanes"][0]["failure"], 3);
        EXPECT_EQ (filesIn (folder), std::vector<fs::path>()) << "nothing left of the failed start";
    }

    auto reply = client.studio ("take_start " + takeId + " 2 1 2 2 1 0 0 0 0 0 120 4 4 1");
    ASSERT_EQ (reply["error"], "");
    ASSERT_EQ (reply["take"]["lanes"].size(), 2u);
    std::vector<fs::path> audio, journals;
    for (const auto& lane : reply["take"]["lanes"])
    {
        audio.push_back (lane["audioPath"].get<std::string>());
        journals.push_back (lane["journalPath"].get<std::string>());
    }
    // Killed once both headers have been brought up to date, with more recorded since.
    const auto headerFrames = [] (const fs::path& wav) {
        return take_test::le<uint32_t> (tovel_test::read_file (wav) + std::string (58, '\0'), 46);
    };
    ASSERT_TRUE (tovel_test::eventually (
        [&] {
            (void) client.monitor ("heartbeat");
            return headerFrames (audio[0]) > 0 && headerFrames (audio[1]) > 0;
        },
        10s, 50ms))
        << "the lane headers were never brought up to date";
    for (int i = 0; i < 5; ++i)
    {
        std::this_thread::sleep_for (100ms);
        (void) client.monitor ("heartbeat");
    }
    engine.engine->kill (9);
    EXPECT_EQ (engine.engine->wait (10s), std::optional<int> (-9));

    for (size_t lane = 0; lane < 2; ++lane)
    {
        SCOPED_TRACE (lane);
        const auto wav = tovel_test::read_file (audio[lane]);
        const auto journal = tovel_test::read_file (journals[lane]);
        const auto [records, recorded] = journalled (journal);
        ASSERT_GT (records, 0u);
        const uint32_t frames = take_test::le<uint32_t> (wav, 46);
        EXPECT_GT (frames, 0u);
        EXPECT_LE (frames, recorded) << "the header counts no frame the journal does not place";
        EXPECT_LE (recorded - frames, 2u * 48000u) << "the header is at most about a second behind";
        EXPECT_GE (wav.size(), 58 + 8 * (size_t) recorded);
        EXPECT_EQ (take_test::le<uint32_t> (wav, 54), 8 * frames);
        EXPECT_LE (take_test::le<uint64_t> (journal, 32), frames);
        EXPECT_EQ (leftOf (audio[lane].string()).size(), frames) << "a reader sees the recorded frames";
    }
}

TEST (StudioEngineProcess, TakesOnAFullDiskEndAtTheirLastWholeFrameAndSayItWasTheStorage)
{
    tovel_test::TempDir dir;
    take_test::SmallTmpfs disk (dir.path() / "disk", 2 * 1024 * 1024);
    if (! disk.ok())
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path config = disk.path() / ".config";
    const fs::path folder = config / "TovelSession" / "native-takes";
    START_ENGINE (engine, std::vector<std::string> { "HOME=" + disk.path().string(), "XDG_CONFIG_HOME=" + config.string() });
    Client client { engine };
    fs::create_directories (folder);
    // Leaves about `bytes` free on the disk.
    const auto filler = disk.path() / "filler";
    const auto leaveFree = [&] (uint64_t bytes) {
        std::error_code ignored;
        fs::remove (filler, ignored);
        struct statvfs info {};
        ASSERT_EQ (::statvfs (disk.path().c_str(), &info), 0);
        const uint64_t free = (uint64_t) info.f_bavail * info.f_frsize;
        const std::string fill (free > bytes ? free - bytes : 0, 'x');
        ASSERT_TRUE (juce::File (filler.string()).replaceWithData (fill.data(), fill.size()));
    };

    // An input take that fills the disk: about half a second of audio fits.
    leaveFree (96 * 1024);
    ASSERT_EQ (client.monitor ("open 0"), "");
    ASSERT_EQ (client.monitor ("enable 0"), "");
    const auto inputTake = [&] (const std::string& action) {
        return engine.query ("input_monitor " + action + " 0 " + std::to_string (++client.request) + " " + takeId,
                             "input_monitor");
    };
    ASSERT_EQ (inputTake ("take_start")["error"], "");
    for (int i = 0; i < 15; ++i)
    {
        std::this_thread::sleep_for (100ms);
        (void) client.monitor ("heartbeat");
    }
    const auto input = inputTake ("take_stop")["take"];
    EXPECT_EQ (input["storageFailure"], 3) << input.dump();
    EXPECT_EQ (input["sourceFailure"], 0) << "the storage failure alone";
    EXPECT_FALSE (input["complete"].get<bool>());
    {
        const auto wav = tovel_test::read_file (input["path"].get<std::string>());
        const uint64_t frames = input["frames"];
        EXPECT_GT (frames, 0u);
        EXPECT_EQ (wav.size(), 58 + 4 * frames) << "the input take ends at its last whole sample";
        EXPECT_EQ (take_test::le<uint32_t> (wav, 46), frames);
        EXPECT_EQ (leftOf (input["path"].get<std::string>()).size(), frames);
    }

    // A two-lane take that fills it: about a second fits.
    for (const auto& file : filesIn (folder))
        fs::remove (file);
    leaveFree (768 * 1024);
    ASSERT_TRUE (recordingReady (client));
    auto reply = client.studio ("take_start " + std::string (31, 'a') + "b 2 1 2 2 1 0 0 0 0 0 120 4 4 1");
    ASSERT_EQ (reply["error"], "");
    for (int i = 0; i < 20; ++i)
    {
        std::this_thread::sleep_for (100ms);
        (void) client.monitor ("heartbeat");
    }
    // The lane the disk failed shows it while the take still runs, not only once it has ended.
    const auto laneFailed = [] (const nlohmann::json& s) {
        for (const auto& lane : s["take"]["lanes"])
            if (lane.value ("failure", 0) == 5)
                return true;
        return false;
    };
    reply = client.statusUntil (laneFailed);
    EXPECT_TRUE (laneFailed (reply)) << "no lane showed its storage failure while recording: " << reply["take"].dump();
    EXPECT_TRUE (reply["take"]["pending"].get<bool>());
    for (const auto& lane : reply["take"]["lanes"])
        if (lane.value ("failure", 0) == 5)
        {
            EXPECT_GT (lane.value ("writtenFrames", 0u), 0u) << lane.dump();
            EXPECT_FALSE (lane.contains ("complete")) << "not finished yet: " << lane.dump();
        }
    ASSERT_EQ (client.error ("transport 3 1 0 0 0 0 0 120 4 4 0"), "");
    reply = client.statusUntil ([] (const nlohmann::json& s) { return ! s["take"]["pending"].get<bool>(); });
    ASSERT_FALSE (reply["take"]["pending"].get<bool>()) << reply.dump();
    bool full = false;
    for (const auto& lane : reply["take"]["lanes"])
    {
        SCOPED_TRACE (lane.dump());
        full = full || lane["failure"] == 5;
        const auto wav = tovel_test::read_file (lane["audioPath"].get<std::string>());
        const auto journal = tovel_test::read_file (lane["journalPath"].get<std::string>());
        const uint64_t written = lane["writtenFrames"], inJournal = lane["journalFrames"];
        EXPECT_EQ (wav.size(), 58 + 8 * written) << "the file ends at its last whole frame";
        EXPECT_EQ (take_test::le<uint32_t> (wav, 46), written);
        const auto [records, frames] = journalled (journal);
        EXPECT_EQ (journal.size(), 56 + 40 * records) << "and the journal at its last whole record";
        EXPECT_EQ (frames, inJournal);
        EXPECT_EQ (take_test::le<uint64_t> (journal, 32), inJournal);
        EXPECT_EQ (leftOf (lane["audioPath"].get<std::string>()).size(), written);
    }
    EXPECT_TRUE (full) << "the disk filled up: " << reply["take"].dump();
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}
// A 64-lane take on a machine whose every core is busy: the take's files are made while the engine
// goes on answering, so the input lease that the client's heartbeats keep never runs out under the
// start, and every lane records.
TEST (StudioEngineProcess, ASixtyFourLaneTakeOnABusyMachineRecordsEveryLane)
{
    // The device's clock runs real-time, as a real device's does. A JACK server without -R gets no
    // CPU for seconds at a time beside busy cores and the lanes' writers: no blocks come, and the
    // stop is never heard.
    if (sched_param p { 1 }; sched_setscheduler (0, SCHED_FIFO, &p) != 0)
        GTEST_SKIP() << "this machine allows no SCHED_FIFO here, so a busy machine stops the JACK server's clock";
    else
    {
        sched_param other {};
        sched_setscheduler (0, SCHED_OTHER, &other);
    }
    tovel_test::TempDir dir;
    const fs::path config = dir.path() / ".config";
    START_ENGINE (engine, std::vector<std::string> { "HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + config.string() },
                  { .realtime = true });
    Client client { engine };
    std::string ids, routes = "routes 1 64";
    for (int lane = 1; lane <= 64; ++lane)
    {
        ids += ' ';
        ids += std::to_string (lane);
        routes += " 0 -1 1 0";
    }
    ASSERT_EQ (client.monitor ("open 0"), "");
    for (const auto& step : { std::string ("output 0"), std::string ("configure 64") + ids, std::string ("activate"), routes })
        ASSERT_EQ (client.error (step), "") << step;
    ASSERT_EQ (client.monitor ("enable 0"), "");
    ASSERT_EQ (client.error ("transport 1 1 0 0 0 0 0 120 4 4 0"), "");
    ASSERT_TRUE (client.statusUntil ([] (const nlohmann::json& s) { return s["recordingTiming"]["settled"].get<bool>(); })
                     ["recordingTiming"]["settled"]
                         .get<bool>());

    tovel_test::BusyCores busy;
    ASSERT_EQ (client.monitor ("enable 0"), "") << "a fresh lease for the take";
    // As a client does: its heartbeats go on, every 200 ms, while it waits for the take's reply.
    const auto request = ++client.request;
    ASSERT_TRUE (engine.send ("studio_engine " + std::to_string (request) + " take_start " + takeId + " 64" + ids
                              + " 2 1 0 0 0 0 0 120 4 4 1"));
    nlohmann::json started;
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto beat = std::chrono::steady_clock::now();
    while (started.is_null() && std::chrono::steady_clock::now() < until)
    {
        if (std::chrono::steady_clock::now() >= beat)
        {
            ASSERT_TRUE (engine.send ("input_monitor heartbeat 0 " + std::to_string (++client.request)));
            beat += 200ms;
        }
        if (const auto line = engine.engine->readLine (20ms); line && line->rfind ("studio_engine ", 0) == 0)
            started = nlohmann::json::parse (line->substr (14));
    }
    ASSERT_FALSE (started.is_null()) << "no reply to the take's start";
    EXPECT_EQ (started["requestId"], request);
    ASSERT_EQ (started["error"], "") << started.dump().substr (0, 400);
    for (int i = 0; i < 15; ++i)
    {
        std::this_thread::sleep_for (100ms);
        (void) client.monitor ("heartbeat");
    }
    ASSERT_EQ (client.error ("transport 3 0 0 0 1 0 96000 120 4 4 0"), "");
    const auto done = client.statusUntil ([] (const nlohmann::json& s) { return ! s["take"]["pending"].get<bool>(); }, 60s);
    ASSERT_FALSE (done["take"]["pending"].get<bool>());
    ASSERT_EQ (done["take"]["lanes"].size(), 64u);
    for (const auto& lane : done["take"]["lanes"])
    {
        SCOPED_TRACE (lane.dump());
        EXPECT_EQ (lane["failure"], 0) << "the lease held through the start";
        EXPECT_TRUE (lane["complete"].get<bool>());
        EXPECT_GT (lane["writtenFrames"].get<uint64_t>(), 0u);
    }
    EXPECT_EQ (engine.quit (false), std::optional<int> (0)) << engine.engine->stderrText();
}
} // namespace
