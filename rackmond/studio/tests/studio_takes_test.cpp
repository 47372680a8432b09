// A Studio take's lane files and its recording session, the source store and the Studio
// engine's own command texts as far as the host relies on them.
#include "rackmond/studio/NativeStudioDriver.h"
#include "rackmond/studio/NativeStudioRecordingSession.h"
#include "rackmond/studio/NativeStudioTakeFiles.h"
#include "rackmond/studio/NativeStudioTakeQueue.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace
{
std::vector<NativeStudioTakeFiles::Path> lanePaths (const fs::path& dir, int count)
{
    std::vector<NativeStudioTakeFiles::Path> paths;
    for (int i = 1; i <= count; ++i)
        paths.push_back ({ (uint64_t) i, dir / ("lane" + std::to_string (i) + ".wav"),
                           dir / ("lane" + std::to_string (i) + ".tvq") });
    return paths;
}

size_t entries (const fs::path& dir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator (dir))
        ++n;
    return n;
}

TEST (StudioTakeFiles, FailedPrepareRollsBackOnlyWhatItCreated)
{
    tovel_test::TempDir dir;
    {
        NativeStudioTakeFiles files (lanePaths (dir.path(), 3));
        // Lane 3's journal cannot be made: lanes 1 and 2 have both files, lane 3 its audio file.
        const auto opener = [&] (const fs::path& p) -> std::unique_ptr<NativeTakeSink> {
            return p.filename() == "lane3.tvq" ? nullptr : NativeTakeFile::create (p);
        };
        EXPECT_FALSE (files.prepare (opener, 48000, 1, 100, 7));
        EXPECT_EQ (files.lanes.size(), 2u);
        EXPECT_EQ (entries (dir.path()), 5u);
        EXPECT_FALSE (files.prepare (48000, 1, 100, 7)) << "only the first prepare runs";
        EXPECT_TRUE (files.rollback());
        EXPECT_TRUE (files.lanes.empty());
        EXPECT_EQ (entries (dir.path()), 0u);
    }

    // A file already at a lane path is never opened, and never removed by the rollback.
    std::ofstream (dir.path() / "lane2.wav") << "keep";
    {
        NativeStudioTakeFiles files (lanePaths (dir.path(), 2));
        EXPECT_FALSE (files.prepare (48000, 1, 100, 7));
    }
    EXPECT_EQ (entries (dir.path()), 1u) << "the destructor rolled back lane 1";
    std::ifstream in (dir.path() / "lane2.wav");
    std::string text;
    in >> text;
    EXPECT_EQ (text, "keep");
}

TEST (StudioTakeFiles, HandedOverFilesStay)
{
    tovel_test::TempDir dir;
    {
        NativeStudioTakeFiles empty ({});
        EXPECT_TRUE (empty.prepare (48000, 1, -1, 0));
        EXPECT_TRUE (empty.lanes.empty());
    }
    {
        NativeStudioTakeFiles files (lanePaths (dir.path(), 2));
        ASSERT_TRUE (files.prepare (48000, 4, 256, 9));
        ASSERT_EQ (files.lanes.size(), 2u);
        EXPECT_EQ (files.lanes[1].laneId, 2u);
        EXPECT_EQ (files.lanes[1].writer->recordingDelayFrames(), 256);
        files.markHandedOver();
        EXPECT_TRUE (files.rollback());
    }
    EXPECT_EQ (entries (dir.path()), 4u);
}

/** A selected, attached two-lane engine and an idle recording session. */
struct SessionRig
{
    tovel_test::TempDir dir;
    NativeStudioDriver driver;
    NativeStudioRecordingSession session;
    NativeTransport::Command recordCommand;

    SessionRig()
    {
        driver.owned = std::make_unique<NativeStudioDriver::Session>();
        driver.owned->laneCount = 2;
        driver.owned->laneIds = { 1, 2 };
        driver.attached.store (driver.owned.get());
        driver.selected = true;
        recordCommand.revision = 3;
        recordCommand.playing = true;
        recordCommand.recording = true;
    }
    ~SessionRig() { driver.attached.store (nullptr); }

    std::vector<NativeStudioRecorder::Lane> prepared (NativeStudioTakeFiles& files)
    {
        EXPECT_TRUE (files.prepare (48000, 1, 100, 7));
        return std::move (files.lanes);
    }
};

struct RecordingSession : ::testing::Test, SessionRig
{
};

TEST (RecordingSessionBegin, RefusedBeginsLeaveTheLanesWithTheCaller)
{
    struct Case
    {
        const char* what;
        std::function<void (SessionRig&)> arrange;
    };
    const std::vector<Case> cases = {
        { "not selected", [] (SessionRig& f) { f.driver.selected = false; } },
        { "detached", [] (SessionRig& f) { f.driver.attached.store (nullptr); } },
        { "failed engine", [] (SessionRig& f) { f.driver.owned->failure = 1; } },
        { "not recording", [] (SessionRig& f) { f.recordCommand.recording = false; } },
        { "not playing", [] (SessionRig& f) { f.recordCommand.playing = false; } },
        { "a lane the engine lacks", [] (SessionRig& f) { f.driver.owned->laneIds = { 1, 5 }; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        SessionRig f;
        NativeStudioTakeFiles files (lanePaths (f.dir.path(), 2));
        ASSERT_TRUE (files.prepare (48000, 1, 100, 7));
        c.arrange (f);
        EXPECT_FALSE (f.session.begin (f.driver, std::move (files.lanes), f.recordCommand));
        EXPECT_EQ (f.session.state.load(), NativeStudioRecordingSession::idle);
        EXPECT_EQ (files.lanes.size(), 2u) << "nothing was taken";
    }
}

TEST_F (RecordingSession, StopWaitsForTheEngineThenCollectsEveryLane)
{
    NativeStudioTakeFiles files (lanePaths (dir.path(), 2));
    std::vector<NativeStudioRecorder::Completed> done;
    EXPECT_FALSE (session.poll (driver, done)) << "idle";
    ASSERT_TRUE (session.begin (driver, prepared (files), recordCommand));
    EXPECT_EQ (session.state.load(), NativeStudioRecordingSession::recording);
    EXPECT_EQ (driver.owned->transport.revision, 3u) << "the recording transport was published";
    NativeStudioTakeFiles second (lanePaths (dir.path() / "second", 1));
    fs::create_directory (dir.path() / "second");
    EXPECT_FALSE (session.begin (driver, prepared (second), recordCommand)) << "one take at a time";
    EXPECT_FALSE (session.poll (driver, done)) << "still recording";

    NativeTransport::Command stop = recordCommand;
    stop.revision = 4;
    stop.recording = false;
    ASSERT_TRUE (session.transport (driver, stop));
    EXPECT_EQ (session.state.load(), NativeStudioRecordingSession::stopping);
    EXPECT_FALSE (session.transport (driver, stop)) << "no transport while stopping";
    EXPECT_FALSE (session.poll (driver, done)) << "the stop has not reached the audio thread";
    driver.owned->lostLaneMask = 0b10;
    driver.owned->appliedTransportRevision = 4;
    ASSERT_TRUE (session.poll (driver, done));
    EXPECT_EQ (session.state.load(), NativeStudioRecordingSession::idle);
    ASSERT_EQ (done.size(), 2u);
    EXPECT_TRUE (done[0].complete);
    EXPECT_EQ (done[0].recordingTimingKey, 7u);
    EXPECT_FALSE (done[1].complete);
    EXPECT_EQ (done[1].failure, (uint32_t) NativeStudioLaneQueue::lostLane) << "lane index 1 was lost";
    EXPECT_EQ (done[1].sampleRate, 48000u);
}

TEST_F (RecordingSession, AFailedEngineFailsEveryLane)
{
    NativeStudioTakeFiles files (lanePaths (dir.path(), 2));
    ASSERT_TRUE (session.begin (driver, prepared (files), recordCommand));
    driver.owned->latchFailure (2);
    std::vector<NativeStudioRecorder::Completed> done;
    ASSERT_TRUE (session.poll (driver, done));
    ASSERT_EQ (done.size(), 2u);
    for (const auto& c : done)
    {
        EXPECT_FALSE (c.complete);
        EXPECT_EQ (c.failure, 3u);
    }
}

TEST (StudioCommands, HostRelevantTexts)
{
    NativeStudioDriver driver;
    NativeStudioRecordingSession session;
    const auto apply = [&] (const std::string& text) {
        return applyNativeStudioCommand (driver, text, 48000.0, 1, &session, createNativeSendProcessors);
    };
    struct Case
    {
        const char* what;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        { "an unknown action", " bogus 1", "unknown native Studio action" },
        { "status", " status", "" },
        { "status with more", " status now", "unexpected status data" },
        { "stop without an engine", " stop", "" },
        { "stop with more", " stop 1", "unexpected stop data" },
        { "release with more", " release x", "unexpected release data" },
        { "an unreadable transport", " transport 1 1", "invalid transport" },
        { "a recording transport without a take", " transport 1 1 0 0 0 0 0 120 4 4 1",
          "start a native take before recording transport" },
        { "a transport without an engine", " transport 1 1 0 0 0 0 0 120 4 4 0", "invalid transport or full control queue" },
        { "release without an engine", " release", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (apply (c.text), c.expected);
    }

    driver.owned = std::make_unique<NativeStudioDriver::Session>();
    driver.attached.store (driver.owned.get());
    EXPECT_EQ (apply (" release"), "stop and await the prior callback before handoff");
    EXPECT_EQ (apply (" stop"), "");
    EXPECT_EQ (driver.attached.load(), nullptr);
    EXPECT_EQ (apply (" release"), "");
    EXPECT_EQ (driver.owned, nullptr);
}
} // namespace
