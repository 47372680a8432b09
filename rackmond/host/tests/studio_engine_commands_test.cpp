// The shared engine's studio_engine front: its preconditions, output control, studio take start
// and reply line, on a MultiDeviceCallback started by a test device and a temporary HOME.
#include "FakeAudioDevice.h"

#include "rackmond/host/device/MultiDeviceCallback.h"
#include "rackmond/host/master/MasterBroadcast.h"
#include "rackmond/host/master/MasterInput.h"
#include "rackmond/host/master/MasterRecorder.h"
#include "rackmond/host/protocol/StudioEngineCommands.h"
#include "rackmond/host/track/PluginAudioCallback.h"
#include "rackmond/studio/NativeStudioDriverSession.h"
#include "rackmond/studio/NativeTakeFile.h"
#include "test_support/LoopbackListener.h"
#include "test_support/NativeRackFixtures.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace
{
using namespace rack_fixtures;
// Thirty-two lower-case hex digits: the front refuses an upper-case id and one of sixteen digits,
// as TakeStartChecksInOrder shows.
const std::string takeId = "0123456789abcdef0123456789abcdef";
// revision 1, playing, no locate, position 0, no loop, 0..0, 120 bpm, 4/4, recording
const std::string recordingTransport = " 1 1 0 0 0 0 0 120 4 4 1";

// Each test gets its own fixture object, so the home folder, the callback and its gain start
// afresh. Commands go in as text through request() or error(), and a block runs only when a test
// calls runBlock(). Both are direct calls on the test's thread, so a test decides exactly how many
// blocks lie between two commands.
struct StudioFront : ::testing::Test
{
    tovel_test::TempHome home;
    host_test::FakeAudioDevice device { host_test::fixedFormat ("Test", 48000.0, 256, 32, 64) };
    MultiDeviceCallback cb;
    std::vector<float> left = std::vector<float> (256, 0.5f), right = std::vector<float> (256, 0.5f);

    StudioFront() { cb.audioDeviceAboutToStart (&device); }
    // This body runs before any member is destroyed, so the callback is torn down with no session
    // still attached.
    ~StudioFront() override { cb.studioDriver.attached.store (nullptr); }

    // Runs one command with request id 7 and returns the parsed reply, checking on the way that it
    // is a single line with the expected prefix. The three optional parts stay null unless a test
    // needs them.
    nlohmann::ordered_json request (const std::string& text, MasterInput* input = nullptr,
                                    MasterRecorder* recorder = nullptr, MasterBroadcast* broadcast = nullptr)
    {
        const auto line = studioEngineReply (cb, input, recorder, broadcast, 7, text);
        EXPECT_EQ (line.rfind ("studio_engine {", 0), 0u) << line;
        EXPECT_EQ (line.find ('\n'), std::string::npos);
        // The ordered type keeps the keys as they arrived; the plain json type would sort them and
        // hide a wrong order.
        return nlohmann::ordered_json::parse (line.substr (std::string ("studio_engine ").size()));
    }
    // An empty string means success. The command is really carried out, so calling this twice
    // sends it twice.
    std::string error (const std::string& text) { return request (text)["error"].get<std::string>(); }

    void runBlock()
    {
        // The first input shares its memory with the first output, so the block is processed in
        // place and a later block reads what the one before it wrote. The count of 256 equals the
        // length of both vectors; a larger one would run past their ends.
        float* outputs[2] = { left.data(), right.data() };
        const float* inputs[1] = { left.data() };
        cb.audioDeviceIOCallbackWithContext (inputs, 1, outputs, 2, 256, {});
    }

    /** A configured, attached, healthy two-lane engine (lanes 11 and 22), output owned, the
        monitor's lease running and the device output muted; with `settle`, one block has run, so
        its latency has settled. */
    void readyForTakes (bool settle = true)
    {
        // Both values have to be zero: activation also refuses a muted target whose output has not
        // come down yet, and no block has run here to bring one to the other.
        cb.gainTarget = 0.0f;
        cb.gainNow = 0.0f;
        // A failed ASSERT leaves only this helper, not the calling test, so a broken setup also
        // shows up as failures further on. The number before the lanes is their count.
        ASSERT_EQ (error (" configure 2 11 22"), "");
        ASSERT_EQ (error (" activate"), "");
        // The lease is written straight into the monitor; the output and take commands treat a
        // limit of zero as no active input monitor.
        cb.monitor.frameLimit = 96000;
        if (settle)
            runBlock();
    }

    fs::path takesFolder() const { return home.configHome() / "TovelSession" / "native-takes"; }
    // Each lane of a take adds two entries, its audio and its journal, so a started take on two
    // lanes gives 4.
    size_t takeFileCount() const
    {
        // An absent folder, or one whose parent is a plain file, counts as empty; opening the
        // iterator on it would throw. The check follows symbolic links, so behind a link the
        // entries of the linked folder would be counted.
        if (! fs::is_directory (takesFolder()))
            return 0;
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator (takesFolder()))
            ++n;
        return n;
    }
};

// The cases also pin the order of the checks. The device cases and those with something still
// running leave the output at full gain, yet each gets its own message, so both checks come before
// the mute check.
TEST_F (StudioFront, ActivateRefusesWhileAnythingElseRuns)
{
    tovel_test::TempDir scratch;
    struct Case
    {
        const char* what;
        std::function<void (StudioFront&)> arrange;
        std::string expected;
    };
    // Declared outside the loop because the arrange functions hold references to them, and a
    // published track has to stay alive until it is unpublished.
    PluginAudioCallback track;
    MasterInput input;
    MasterRecorder recorder;
    MasterBroadcast broadcast;
    tovel_test::LoopbackListener listener;
    const auto muted = [] (StudioFront& f) {
        f.cb.gainTarget = 0.0f;
        f.cb.gainNow = 0.0f;
    };
    const std::vector<Case> cases = {
        { "a device that never started has no rate", [] (StudioFront& f) { f.cb.deviceRate = 0; },
          "audio device is not running" },
        { "a stopped device", [] (StudioFront& f) { f.cb.audioDeviceStopped(); }, "audio device is not running" },
        { "a device in error", [] (StudioFront& f) { f.cb.audioDeviceError ("gone"); },
          "audio device is not running" },
        { "one published track", [&] (StudioFront& f) { ASSERT_TRUE (f.cb.publish (&track)); },
          "stop legacy tracks, streaming and captures before native Studio activation" },
        { "master input mixing", [&] (StudioFront&) { input.setMode (1); },
          "stop legacy tracks, streaming and captures before native Studio activation" },
        { "a master recording", [&] (StudioFront&) { recorder.start (juce::String ((scratch.path() / "m.wav").string())); },
          "stop legacy tracks, streaming and captures before native Studio activation" },
        { "a running master broadcast", [&] (StudioFront&) { broadcast.start (listener.port()); },
          "stop legacy tracks, streaming and captures before native Studio activation" },
        { "a pending input take",
          [&] (StudioFront& f) {
              // The capture is started with the current device generation and the pending flag is
              // set by hand beside it, so the undo steps below have to take back both.
              ASSERT_TRUE (f.cb.inputCapture.start (NativeTakeFile::create (scratch.path() / "in.wav"), 48000, 0,
                                                    f.cb.deviceGeneration.load()));
              f.cb.inputTake.inputTakePending = true;
          },
          "stop legacy tracks, streaming and captures before native Studio activation" },
        { "the master at gain 0.5 with nothing else running", [] (StudioFront& f) { f.cb.setMasterGain (0.5, 0.0); },
          "mute the device output before native Studio activation" },
        { "a muted target while the output has not ramped down yet", [] (StudioFront& f) { f.cb.gainTarget = 0.0f; },
          "mute the device output before native Studio activation" },
        // With every precondition met the action reaches the Studio engine, which has none configured.
        { "everything stopped and muted", muted, "no unused prepared engine" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Repairs what an earlier case did to the device: the first three leave it without a rate,
        // stopped or in error, and the undo steps at the end of the loop do not touch that.
        cb.audioDeviceAboutToStart (&device);
        c.arrange (*this);
        EXPECT_EQ (request (" activate", &input, &recorder, &broadcast)["error"], c.expected);
        // Undo the case for the next one.
        cb.unpublish (&track);
        // The undo steps run after every case, whether or not it started the thing being stopped,
        // and the EXPECT above lets them run even when the message was wrong.
        input.setMode (0);
        recorder.stop();
        broadcast.stop();
        cb.inputCapture.stop();
        cb.inputTake.inputTakePending = false;
    }
}

TEST_F (StudioFront, StopMutesAtOnceAndEndsTheInputTake)
{
    tovel_test::TempDir scratch;
    ASSERT_TRUE (cb.inputCapture.start (NativeTakeFile::create (scratch.path() / "in.wav"), 48000, 0,
                                        cb.deviceGeneration.load()));
    cb.inputTake.inputTakePending = true;
    cb.monitor.frameLimit = 96000;
    cb.monitor.leaseDeadline = 1;
    // One block brings 256 frames to the running capture, which is the accepted count checked
    // after the stop.
    runBlock();
    EXPECT_FALSE (request (" status")["outputMuted"].get<bool>());

    // The whole text is checked before anything is done, so a stop with a tail leaves the gain at
    // 1 and the capture running.
    EXPECT_EQ (error (" stop extra"), "unexpected stop data") << "text after stop: no mute";
    EXPECT_EQ (cb.gainTarget.load(), 1.0f);
    EXPECT_NE (cb.inputCapture.owned, nullptr);

    EXPECT_EQ (error (" stop"), "") << "stop succeeds with no Studio engine running";
    EXPECT_EQ (cb.gainTarget.load(), 0.0f);
    // A step of 1 covers the full way from gain 1 to 0 at once.
    EXPECT_EQ (cb.gainStep.load(), 1.0f) << "no ramp";
    EXPECT_EQ (cb.inputCapture.owned, nullptr) << "the input take ended";
    EXPECT_EQ (cb.inputCapture.last.acceptedFrames, 256u);
    EXPECT_EQ (cb.inputTake.inputTakeResult.acceptedFrames, 256u) << "its result is kept as the take's";
    EXPECT_FALSE (cb.inputTake.inputTakePending);
    EXPECT_EQ (cb.monitor.frameLimit.load(), 0u) << "the lease ended";
    EXPECT_EQ (cb.monitor.leaseDeadline.load(), 0u);
    // The command set only the target and the step; the callback has to run for the output itself
    // to follow.
    runBlock();
    EXPECT_TRUE (request (" status")["outputMuted"].get<bool>()) << "one block reaches silence";
}

// Takes one engine through four refusals before release succeeds: output not muted, session still
// attached, take pending, and the last two faults of mute and take together. Success needs the
// stop, which detaches the engine, and a take that is no longer pending.
TEST_F (StudioFront, ReleaseNeedsTheTakeFinalizedAndTheOutputMuted)
{
    readyForTakes();
    // Only the target is raised and no block runs before it is lowered again, so the current gain
    // stays at zero throughout and resetting the target is enough to count as muted.
    cb.gainTarget = 1.0f;
    EXPECT_EQ (error (" release"), "mute the device output before releasing native Studio ownership");
    cb.gainTarget = 0.0f;
    EXPECT_EQ (error (" release"), "stop and await the prior callback before handoff") << "still attached";
    EXPECT_EQ (cb.monitor.frameLimit.load(), 0u) << "release ends the input lease";
    // A refused release is not without effect: it has already ended the lease, and the take start
    // below needs one.
    cb.monitor.frameLimit = 96000;

    ASSERT_EQ (error (" take_start " + takeId + " 1 11" + recordingTransport), "");
    EXPECT_EQ (error (" release"), "finalize the pending native take before releasing the engine");
    cb.gainTarget = 1.0f;
    EXPECT_EQ (error (" release"), "mute the device output before releasing native Studio ownership")
        << "the mute message replaces the pending one";
    cb.gainTarget = 0.0f;

    EXPECT_EQ (error (" stop"), "");
    const auto reply = request (" status");
    EXPECT_FALSE (reply["take"]["pending"].get<bool>()) << "a detached engine ends the take";
    EXPECT_EQ (reply["take"]["lanes"][0]["failure"], 3);
    EXPECT_EQ (reply["failure"], 5) << "output owned with no session attached";
    EXPECT_EQ (error (" release"), "");
    EXPECT_NE (cb.studioDriver.owned, nullptr) << "the allocation stays until the next configure";
    EXPECT_FALSE (request (" status")["selected"].get<bool>());
}

TEST_F (StudioFront, OutputControl)
{
    struct Case
    {
        const char* what;
        std::string text;
        std::string expected;
    };
    // None of these rows may move the gain, which starts at 1. The last one is well formed and
    // fails only because no engine has been configured yet.
    const std::vector<Case> refused = {
        { "no value", " output", "invalid native output control" },
        { "a value other than 0 or 1", " output 2", "invalid native output control" },
        { "a word", " output on", "invalid native output control" },
        { "text after the value", " output 1 now", "unexpected native output data" },
        { "1 without an owning engine", " output 1", "activate native Studio and enable input before audible output" },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (error (c.text), c.expected);
        EXPECT_EQ (cb.gainTarget.load(), 1.0f) << "a refused output control changes nothing";
    }
    EXPECT_EQ (error (" output 0"), "") << "0 always succeeds";
    EXPECT_EQ (cb.gainTarget.load(), 0.0f);

    // From here the engine owns the output, so each refusal below comes from the single condition
    // taken away. Each condition is put back before the next is removed; otherwise the second
    // refusal would prove nothing.
    readyForTakes();
    cb.monitor.frameLimit = 0;
    EXPECT_EQ (error (" output 1"), "activate native Studio and enable input before audible output")
        << "no input monitor lease";
    cb.monitor.frameLimit = 96000;
    cb.studioDriver.owned->failure = 2;
    EXPECT_EQ (error (" output 1"), "activate native Studio and enable input before audible output")
        << "a failed engine";
    cb.studioDriver.owned->failure = 0;
    EXPECT_EQ (error (" output 1"), "");
    EXPECT_EQ (cb.gainTarget.load(), 1.0f);
    EXPECT_EQ (cb.gainStep.load(), 1.0f);
}

TEST_F (StudioFront, TakeStartChecksInOrder)
{
    // Each case still carries every later fault, so its text shows which check comes first; the
    // fix then removes only its own fault. The device's input latency leaves exactly one frame too
    // little history while lane 11's compressor looks 5 ms ahead.
    host_test::FakeAudioDevice slow { host_test::fixedFormat ("Test", 48000.0, 256, 251457, 64) };
    cb.audioDeviceAboutToStart (&slow);
    // No block may run during this setup, because the row about unsettled latency needs an engine
    // that has not processed anything yet.
    readyForTakes (false);
    // At 48000 Hz a look-ahead of 5 ms is 240 frames, so removing this compressor later frees far
    // more than the one frame that is missing.
    ASSERT_TRUE (cb.studioDriver.owned->engine.mixer().setTrackChain (11, rack (1, { compressorDevice (5, 5.0) })));
    // From here on, conditions that readyForTakes set up are taken away again, and the rows of the
    // table give them back one at a time.
    cb.studioDriver.outputOwned = false;
    cb.monitor.frameLimit = 0;
    // Puts the current generation one ahead of the one the timing was stored with, which makes the
    // timing count as stale. Subtracting one later makes the two equal again.
    cb.deviceGeneration.fetch_add (1);
    // Opening a file for writing does not create missing folders, so the parent has to exist
    // first. The temporary stream closes at the end of its statement, and the blocking file is in
    // place before the first row.
    fs::create_directories (home.configHome());
    std::ofstream (home.configHome() / "TovelSession") << "not a folder";
    // Forty blocks of 256 frames are 10240 frames, about 213 ms at 48000 Hz. It is used twice,
    // because replacing a lane's chain changes the latency and it has to settle again.
    const auto settle = [&] {
        for (int i = 0; i < 40; ++i)
            runBlock();
    };

    struct Case
    {
        const char* what;
        std::string text;
        std::string expected;
        // Empty for rows whose fault lies in the command text itself, since the engine needs no
        // repair after them.
        std::function<void()> fix = {};
    };
    // The lanes text starts with a space and holds the count before the lane ids. With " 2 11 22"
    // the command is the take id, then 2 11 22, then the transport fields 1 1 0 0 0 0 0 120 4 4 1.
    const auto good = [] (const std::string& lanes, const std::string& transport = recordingTransport) {
        return " take_start " + takeId + lanes + transport;
    };
    // The order of the rows is part of the test. A repair stays in force for all later rows, so a
    // row moved up would meet a fault that has not been removed yet and get that fault's message.
    const std::vector<Case> cases = {
        { "upper-case id", " take_start 0123456789ABCDEF0123456789ABCDEF 1 11 x", "invalid native take identity or lane count" },
        { "short id", " take_start 0123456789abcdef 1 11 x", "invalid native take identity or lane count" },
        { "no lanes", good (" 0"), "invalid native take identity or lane count" },
        { "more lanes than configured", good (" 3 11 22 33"), "invalid native take identity or lane count" },
        { "unreadable lane", good (" 2 11 x"), "invalid native take lane" },
        { "lane not configured", good (" 2 11 33"), "invalid or duplicate native take lane" },
        { "lane twice", good (" 2 11 11"), "invalid or duplicate native take lane" },
        { "transport missing", good (" 2 11 22", ""), "invalid recording transport" },
        { "transport not recording", good (" 2 11 22", " 1 1 0 0 0 0 0 120 4 4 0"), "invalid recording transport" },
        { "transport not playing", good (" 2 11 22", " 1 0 0 0 0 0 0 120 4 4 1"), "invalid recording transport" },
        { "output not owned", good (" 2 11 22"), "native engine is not running",
          [&] { cb.studioDriver.outputOwned = true; } },
        { "input monitor not active", good (" 2 11 22"), "enable owned input monitoring before recording",
          [&] { cb.monitor.frameLimit = 96000; } },
        { "timing of an older device start", good (" 2 11 22"), "current device timing is unavailable",
          [&] { cb.deviceGeneration.fetch_sub (1); } },
        { "latency not settled", good (" 2 11 22"), "wait for native playback latency to settle before recording",
          settle },
        { "delay leaves no block of history", good (" 2 11 22"),
          "native recording timing is unavailable or exceeds the prepared history",
          [&] {
              // The empty chain has no look-ahead, which brings the delay back within the prepared
              // history. Without the blocks that follow, the next row would be refused for
              // unsettled latency instead.
              ASSERT_TRUE (cb.studioDriver.owned->engine.mixer().setTrackChain (11, rack (2, {})));
              settle();
          } },
        { "take folder blocked by a file", good (" 2 11 22"), "cannot create native take directory",
          [&] { fs::remove (home.configHome() / "TovelSession"); } },
        { "everything in place", good (" 2 11 22"), "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (error (c.text), c.expected);
        // The successful row has to come last: it leaves the loop before the check for zero files,
        // because by then its files exist.
        if (c.expected.empty())
            break;
        EXPECT_EQ (takeFileCount(), 0u) << "a refused take creates nothing";
        // Calling an empty std::function throws, so rows without a repair are passed over.
        if (c.fix)
            c.fix();
    }

    const auto reply = request (" status");
    EXPECT_EQ (reply["take"]["id"], takeId);
    EXPECT_TRUE (reply["take"]["pending"].get<bool>());
    ASSERT_EQ (reply["take"]["lanes"].size(), 2u);
    // Two lanes with an audio file and a journal each.
    EXPECT_EQ (takeFileCount(), 4u);
    for (const auto& lane : reply["take"]["lanes"])
    {
        EXPECT_FALSE (lane.contains ("complete")) << "no outcome while recording";
        for (const char* key : { "audioPath", "journalPath" })
        {
            const fs::path p = lane[key].get<std::string>();
            EXPECT_EQ (p.parent_path(), takesFolder());
            EXPECT_EQ (p.stem().string().size(), 32u);
            struct stat st {};
            ASSERT_EQ (::stat (p.c_str(), &st), 0);
            // The mask drops the file type bits and leaves the permissions: read and write for the
            // owner, nothing for anyone else.
            EXPECT_EQ (st.st_mode & 0777, 0600u);
        }
        EXPECT_EQ (fs::path (lane["audioPath"].get<std::string>()).extension(), ".wav");
        EXPECT_EQ (fs::path (lane["journalPath"].get<std::string>()).extension(), ".tvq");
    }

    // Repeating the id of the pending take counts as success without making new files, while a
    // different id is refused.
    EXPECT_EQ (error (good (" 2 11 22")), "") << "the same id again starts nothing";
    EXPECT_EQ (takeFileCount(), 4u);
    EXPECT_EQ (error (" take_start ffffffffffffffffffffffffffffffff 1 11" + recordingTransport),
               "another native take is pending");
}

TEST_F (StudioFront, FailedLaneFilesMarkEveryLaneAndARetryTriesAgain)
{
    readyForTakes();
    // The take folder leads where no one may create files, whoever runs the test.
    fs::create_directories (takesFolder().parent_path());
    // Only the parent was created above, because the link itself takes the folder's name. As /proc
    // is an existing folder, the start gets past the folder step and fails on the files, with a
    // different message from the one for a blocked folder.
    fs::create_directory_symlink ("/proc", takesFolder());
    // Lane 22 is named first although 11 was configured first, which shows that the reply lists
    // lanes in the order of the request.
    const std::string start = " take_start " + takeId + " 2 22 11" + recordingTransport;

    // The second round is the point of the loop: if the failed take's id were kept as pending, the
    // same start would look like a repeat and be answered with an empty error.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        SCOPED_TRACE (attempt);
        const auto reply = request (start);
        EXPECT_EQ (reply["error"], "cannot create native take files; creation rolled back")
            << "a retry with the same id is never answered with success";
        EXPECT_EQ (reply["take"]["id"], "") << "the id of a take that never started is not kept";
        EXPECT_FALSE (reply["take"]["pending"].get<bool>());
        ASSERT_EQ (reply["take"]["lanes"].size(), 2u);
        EXPECT_EQ (reply["take"]["lanes"][0]["lane"], 22);
        for (const auto& lane : reply["take"]["lanes"])
        {
            // A lane that never recorded still gets a full result, with a delay of -1 and a key of
            // 0. The delay is a number in the reply, the key is text.
            EXPECT_FALSE (lane["complete"].get<bool>());
            EXPECT_EQ (lane["failure"], 5);
            EXPECT_EQ (lane["sampleRate"], 48000);
            EXPECT_EQ (lane["channels"], 2);
            EXPECT_EQ (lane["recordingDelayFrames"], -1);
            EXPECT_EQ (lane["recordingTimingKey"], "0");
        }
    }

    // Removes the link and not the folder it points to, so the next start can make a real folder
    // in its place.
    fs::remove (takesFolder());
    const auto reply = request (start);
    EXPECT_EQ (reply["error"], "") << "once the files can be made the retry really starts";
    EXPECT_TRUE (reply["take"]["pending"].get<bool>());
    EXPECT_EQ (takeFileCount(), 4u);
}

// Here the files can be made and the refusal comes afterwards from the recording session, so there
// is something to roll back. The lane then reports failure 3, where a lane whose files could not
// be made reports 5.
TEST_F (StudioFront, RejectedStartRemovesItsFilesAndMarksTheLanes)
{
    readyForTakes();
    cb.studioDriver.selected = false; // the recording session refuses an engine that is not selected
    const auto reply = request (" take_start " + takeId + " 1 11" + recordingTransport);
    EXPECT_EQ (reply["error"], "native recording start rejected; poll for finalization");
    EXPECT_EQ (reply["take"]["lanes"][0]["failure"], 3);
    EXPECT_EQ (takeFileCount(), 0u) << "the lane files were rolled back";
    // Giving back the selection is all the retry needs: the rejected start left no pending take
    // that would stand in its way.
    cb.studioDriver.selected = true;
    EXPECT_EQ (error (" take_start " + takeId + " 1 11" + recordingTransport), "") << "and the id may start later";
}

TEST_F (StudioFront, ReplyCarriesTheKeysInOrder)
{
    // This block runs before any engine is configured and still counts. Together with the one in
    // readyForTakes and the four below it gives the device frame 6 * 256 = 1536 checked later.
    runBlock();
    readyForTakes();
    // A 5 ms look-ahead on a lane: the mixer's 240 frames and the limiter's 240.
    ASSERT_TRUE (cb.studioDriver.owned->engine.mixer().setTrackChain (11, rack (1, { compressorDevice (5, 5.0) })));
    for (int i = 0; i < 4; ++i)
        runBlock();
    const auto asset = NativePcmAsset::create (44100.0, std::vector<float> (1000), std::vector<float> (1000));
    // Id 9 is stored before id 3, yet the reply has to list 3 first, so the order comes from the
    // ids and not from insertion.
    cb.studioSources.assets[9] = asset;
    cb.studioSources.assets[3] = asset;
    cb.studioSources.lastError = "bad \"file\"\n";

    auto reply = request (" status");
    std::vector<std::string> keys;
    for (const auto& item : reply.items())
        keys.push_back (item.key());
    EXPECT_EQ (keys, (std::vector<std::string> { "requestId", "version", "error", "selected", "outputMuted", "failure",
                                                 "processingLatencyFrames", "generation", "deviceFrame", "deviceTiming",
                                                 "transport", "mixRevision", "clipRevision", "routeRevision",
                                                 "recordingTiming", "trackMeters", "sendMeters", "masterMeter",
                                                 "outputMeter", "sourceLoading", "sourceError", "assets", "take" }));
    ASSERT_EQ (reply["trackMeters"].size(), 2u);
    EXPECT_EQ (reply["trackMeters"][1]["lane"], 22);
    EXPECT_EQ (reply["outputMeter"]["generation"], cb.deviceGeneration.load());
    EXPECT_FALSE (reply.contains ("pluginMeters"));
    ASSERT_EQ (request (" analysis 1 track 11")["error"], "");
    EXPECT_EQ (request (" analysis_status")["pluginMeters"][0]["lane"], 11) << "only the analysis status has them";
    // These checks still read the reply taken before the analysis commands, so nothing sent in
    // between can alter them.
    EXPECT_EQ (reply["requestId"], 7);
    EXPECT_EQ (reply["version"], 1);
    EXPECT_TRUE (reply["selected"].get<bool>());
    EXPECT_EQ (reply["failure"], 0);
    EXPECT_EQ (reply["processingLatencyFrames"], 480);
    EXPECT_EQ (reply["generation"], cb.deviceGeneration.load());
    EXPECT_EQ (reply["deviceFrame"], 6 * 256);
    EXPECT_EQ (reply["deviceTiming"],
               nlohmann::ordered_json::parse (R"({"valid":true,"generation":1,"sampleRate":48000,"blockFrames":256,)"
                                              R"("inputFrames":32,"outputFrames":64})"));
    EXPECT_EQ (reply["sourceError"], "bad \"file\"\n");
    EXPECT_EQ (reply["assets"], nlohmann::ordered_json::parse (R"([{"id":3,"frames":1000,"sampleRate":44100},)"
                                                               R"({"id":9,"frames":1000,"sampleRate":44100}])"));
    EXPECT_EQ (reply["take"], nlohmann::ordered_json::parse (R"({"id":"","pending":false,"lanes":[]})"));

    EXPECT_EQ (request (" bogus")["error"], "unknown native Studio action");
    EXPECT_EQ (request (" asset_status")["error"], "");
    // Detached first and freed second, so no session stays attached while its engine goes away.
    cb.studioDriver.attached.store (nullptr);
    cb.studioDriver.owned.reset();
    EXPECT_EQ (request (" clips 0")["error"], "Configure native engine before loading sources");

    // No engine exists any more at this point, so the timing in these replies depends on the
    // device alone: a stop clears it and a start fills it again.
    cb.audioDeviceStopped();
    reply = request (" status");
    EXPECT_FALSE (reply["deviceTiming"]["valid"].get<bool>()) << "between a device stop and the next start";
    EXPECT_EQ (reply["deviceTiming"]["sampleRate"], 0);
    cb.audioDeviceAboutToStart (&device);
    EXPECT_TRUE (request (" status")["deviceTiming"]["valid"].get<bool>());
}
} // namespace

namespace
{
// The exact reply text: number forms (the device rate in the shortest fixed notation), escapes and
// a take's lanes with their results.
TEST_F (StudioFront, ReplyLinesAreExact)
{
    // A rate with a fraction beside the device's whole one covers both number forms: 44100.5 keeps
    // its digit, while 48000 is written without a decimal point.
    cb.studioSources.assets[4] = NativePcmAsset::create (44100.5, std::vector<float> (10), std::vector<float> (10));
    // This holds a real tab character. The reply has to write it as a backslash and a t, which are
    // two separate characters in the raw string below.
    cb.studioSources.lastError = "tab\there";
    cb.studioSession.take.id = takeId;
    // The quotes in the path have to come out escaped. Lane 11 gets no completed entry, so its
    // object ends after the two paths.
    cb.studioSession.take.paths.push_back ({ 11, "/takes/a \"1\".wav", "/takes/a.tvq" });
    cb.studioSession.take.paths.push_back ({ 22, "/takes/b.wav", "/takes/b.tvq" });
    NativeStudioRecorder::Completed done;
    // Results are matched to lanes by id and not by position: this is the first completed entry,
    // but it belongs to the second path.
    done.laneId = 22;
    done.complete = true;
    done.sampleRate = 48000;
    done.acceptedFrames = 480;
    done.writtenFrames = 470;
    done.journalFrames = 3;
    done.recordingDelayFrames = 96;
    // Too large for 32 bits, whose limit is 4294967295, so a narrower type on the way to the reply
    // would change the digits.
    done.recordingTimingKey = 12345678901ULL;
    cb.studioSession.take.completed.push_back (done);
    // Compared as text, because parsing would hide the key order, the spacing and the number
    // forms. With no engine the track meters are an empty list, while the two send meters are
    // still present and filled with zeros.
    EXPECT_EQ (studioEngineReply (cb, nullptr, nullptr, nullptr, 7, " status"),
               R"(studio_engine {"requestId":7,"version":1,"error":"","selected":false,"outputMuted":false,)"
               R"("failure":0,"processingLatencyFrames":0,"generation":1,"deviceFrame":0,)"
               R"("deviceTiming":{"valid":true,"generation":1,"sampleRate":48000,"blockFrames":256,"inputFrames":32,)"
               R"("outputFrames":64},"transport":{"valid":false,"deviceFrame":0,"revision":0,"position":0,)"
               R"("playing":false,"recording":false},"mixRevision":0,"clipRevision":0,"routeRevision":0,)"
               R"("recordingTiming":{"valid":false,"settled":false,"frames":0,"key":"0"},"trackMeters":[],)"
               R"("sendMeters":[{"generation":0,"frames":0,"endFrame":0,"pkL":0,"pkR":0,"rmsL":0,"rmsR":0},)"
               R"({"generation":0,"frames":0,"endFrame":0,"pkL":0,"pkR":0,"rmsL":0,"rmsR":0}],)"
               R"("masterMeter":{"generation":0,"frames":0,"endFrame":0,"pkL":0,"pkR":0,"rmsL":0,"rmsR":0},)"
               R"("outputMeter":{"generation":0,"frames":0,"endFrame":0,"pkL":0,"pkR":0,"rmsL":0,"rmsR":0},)"
               R"("sourceLoading":0,"sourceError":"tab\there","assets":[{"id":4,"frames":10,"sampleRate":44100.5}],)"
               R"("take":{"id":"0123456789abcdef0123456789abcdef","pending":false,"lanes":[)"
               R"({"lane":11,"audioPath":"/takes/a \"1\".wav","journalPath":"/takes/a.tvq"},)"
               R"({"lane":22,"audioPath":"/takes/b.wav","journalPath":"/takes/b.tvq","complete":true,"failure":0,)"
               R"("sampleRate":48000,"channels":2,"acceptedFrames":480,"writtenFrames":470,"journalFrames":3,)"
               R"("recordingDelayFrames":96,"recordingTimingKey":"12345678901"}]}})");
}

// The engine, the device thread and the take start all depend on the same rate. If one cut it to
// 44099 while another used the exact value, they would disagree, so the test both runs blocks and
// starts a take.
TEST_F (StudioFront, ADeviceRateReadTwoWaysStillRunsTheEngine)
{
    // 44100 as the device gives it, one step below: its whole-number reading is 44099.
    host_test::FakeAudioDevice device44 { host_test::fixedFormat ("Test", std::nextafter (44100.0, 0.0), 256, 32, 64) };
    // The new device has to start before the engine is configured, so that the engine is prepared
    // for this rate and not for the fixture's 48000.
    cb.audioDeviceAboutToStart (&device44);
    readyForTakes();
    for (int i = 0; i < 4; ++i)
        runBlock();
    EXPECT_EQ (request (" status")["failure"], 0) << "the engine runs at the rate the device thread passes";
    EXPECT_EQ (error (" take_start " + takeId + " 1 11" + recordingTransport), "")
        << "the take start reads the device timing at the engine's rate";
}
} // namespace
