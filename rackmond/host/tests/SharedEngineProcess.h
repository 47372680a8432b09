#pragma once

// The shared engine (`rackmond serve --multi`) as a child process on a private JACK server, what
// the tests hear of it, and a clip they give it to play.
#include "HostTestSupport.h"

#include "test_support/ChildProcess.h"
#include "test_support/Eventually.h"
#include "test_support/JackServer.h"
#include "test_support/TempHome.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace host_test
{
using namespace std::chrono_literals;

/** One `rackmond serve --multi` on a private JACK server (48 kHz, 256 frames). */
class SharedEngine
{
public:
    /** `jackMode`: how the private JACK server runs (see JackServer); `launcher`: words run before
        the engine's, each of which goes on to run the next (prlimit, setpriv). */
    explicit SharedEngine (std::vector<std::string> env = {}, tovel_test::JackServer::Mode jackMode = {},
                           std::vector<std::string> launcher = {})
        : jack (48000, 256, jackMode)
    {
        if (! jack.running())
            return;
        env.push_back (jack.envEntry());
        launcher.insert (launcher.end(), { host_test::rackmond(), "serve", "--multi", "--sample-rate", "44100" });
        engine = std::make_unique<tovel_test::ChildProcess> (launcher, env);
        if (auto line = engine->readLine (30s))
            ready = *line;
    }

    bool started() const { return ! ready.empty(); }
    bool send (const std::string& line) { return engine->writeLine (line); }

    /** The next line that begins with prefix (earlier lines are dropped). */
    std::optional<std::string> lineStartingWith (const std::string& prefix, std::chrono::milliseconds limit = 15s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end)
        {
            auto line = engine->readLine (std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now()));
            if (! line)
                return std::nullopt;
            if (line->rfind (prefix, 0) == 0)
                return line;
        }
        return std::nullopt;
    }

    /** Every line written until the message thread has run all tasks posted so far (the
        "buffer_size" reply of a zero request marks the spot; it is not included). */
    std::vector<std::string> linesUntilMessageThreadCaughtUp()
    {
        send ("buffer_size 0");
        std::vector<std::string> lines;
        while (auto line = engine->readLine (30s))
        {
            if (line->rfind ("buffer_size ", 0) == 0)
                return lines;
            lines.push_back (*line);
        }
        ADD_FAILURE() << "no buffer_size reply";
        return lines;
    }

    /** The object of the "loaded <id>" reply to a load, or an empty text. */
    std::string load (const std::string& id, const std::string& path)
    {
        send ("t " + id + " load " + path);
        const auto line = lineStartingWith ("loaded " + id + " ", 30s);
        return line ? line->substr (8 + id.size()) : std::string();
    }

    /** The object of a reply that begins with keyword. */
    nlohmann::json query (const std::string& line, const std::string& keyword)
    {
        send (line);
        const auto reply = lineStartingWith (keyword + " ");
        if (! reply)
        {
            ADD_FAILURE() << "no " << keyword << " reply to " << line;
            return {};
        }
        return nlohmann::json::parse (reply->substr (keyword.size() + 1));
    }

    /** Waits until the device has played this many more frames: spans are counted in the device's
        frames, not the clock's, since on a loaded machine the engine plays fewer blocks than the
        time that passes. False when it did not within 20 s. */
    bool playFrames (uint64_t frames)
    {
        const auto played = [&] { return query ("master_hello", "master_hello")["outSamples"].get<uint64_t>(); };
        const uint64_t from = played();
        return tovel_test::eventually ([&] { return played() >= from + frames; }, 20s, 10ms);
    }

    /** Waits for the exit; the exit code or nothing. */
    std::optional<int> quit (bool closeInput)
    {
        if (closeInput)
            engine->closeStdin();
        else
            send ("quit");
        return engine->wait (30s);
    }

    tovel_test::JackServer jack;
    std::unique_ptr<tovel_test::ChildProcess> engine;
    std::string ready;
};

/** Loud: the peak since the last clear rises above 0.05. Quiet: a 100 ms stretch stays below it. */
inline bool waitForPeak (tovel_test::JackCapture& capture, bool loud, std::chrono::milliseconds limit = 5s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        if (! loud)
        {
            capture.clear();
            std::this_thread::sleep_for (100ms);
        }
        if ((capture.peak() > 0.05f) == loud)
            return true;
        std::this_thread::sleep_for (20ms);
    }
    return false;
}

/** Capture of the engine's output, connected and emptied. */
inline std::unique_ptr<tovel_test::JackCapture> captureOf (SharedEngine& engine)
{
    auto capture = std::make_unique<tovel_test::JackCapture> (engine.jack.name());
    if (! capture->ok() || ! capture->connectSources())
        return nullptr;
    std::this_thread::sleep_for (100ms);
    capture->clear();
    return capture;
}

/** A stereo sine of amplitude 0.5, as a float WAV at 48 kHz. */
inline std::string sineWav (const tovel_test::TempDir& dir, int frames)
{
    const juce::File file (juce::String ((dir.path() / "sine.wav").string()));
    auto stream = std::unique_ptr<juce::OutputStream> (file.createOutputStream().release());
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 48000.0, 2, 32, {}, 0));
    if (writer == nullptr)
        return {};
    stream.release();
    juce::AudioBuffer<float> sine (2, frames);
    for (int i = 0; i < frames; ++i)
        sine.setSample (0, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * i / 48000.0));
    sine.copyFrom (1, 0, sine, 0, 0, frames);
    writer->writeFromAudioSampleBuffer (sine, 0, frames);
    return file.getFullPathName().toStdString();
}
} // namespace host_test

#define START_ENGINE(engine, ...)                                                                                      \
    SharedEngine engine { __VA_ARGS__ };                                                                               \
    ASSERT_TRUE (engine.jack.running());                                                                               \
    ASSERT_TRUE (engine.started()) << engine.engine->stderrText()
