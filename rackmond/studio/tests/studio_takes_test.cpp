// A Studio take from its files to its lanes' outcomes: the take file's descriptor, the lane files
// and their rollback, the lane queue's acceptance rules, the writer's WAV and journal, the
// recorder hook, the take storage and the recording session.

#include "rackmond/studio/NativeStudioDriverSession.h"
#include "rackmond/studio/NativeStudioRecordingSession.h"
#include "rackmond/studio/NativeStudioTakeFiles.h"
#include "rackmond/studio/NativeStudioTakeQueue.h"
#include "rackmond/studio/NativeTakeFile.h"
#include "test_support/AllocationScope.h"
#include "test_support/TakeTestSupport.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace take_test;

namespace
{
constexpr uint64_t generation = 4, pass = 9;
constexpr uint64_t validBit = 1ULL << 63;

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

/** The descriptor this process holds open on the path, or -1. */
int descriptorOf (const fs::path& path)
{
    for (const auto& e : fs::directory_iterator ("/proc/self/fd"))
    {
        std::error_code error;
        if (fs::read_symlink (e.path(), error) == path)
            return std::stoi (e.path().filename().string());
    }
    return -1;
}

TEST (TakeFile, CreatesAPrivateCloseOnExecFileAndNeverOpensAnExistingOne)
{
    tovel_test::TempDir dir;
    const auto path = fs::canonical (dir.path()) / "take.wav";
    auto file = NativeTakeFile::create (path);
    ASSERT_NE (file, nullptr);
    struct stat st {};
    ASSERT_EQ (::stat (path.c_str(), &st), 0);
    EXPECT_EQ (st.st_mode & 0777, 0600u);
    const int fd = descriptorOf (path);
    ASSERT_GE (fd, 0);
    EXPECT_NE (::fcntl (fd, F_GETFD) & FD_CLOEXEC, 0) << "no child program inherits a take";
    EXPECT_EQ (NativeTakeFile::create (path), nullptr) << "never over an existing file";

    EXPECT_TRUE (file->write ("abcdef", 6));
    EXPECT_TRUE (file->write ("", 0));
    EXPECT_TRUE (file->rewind());
    EXPECT_TRUE (file->write ("X", 1));
    EXPECT_TRUE (file->flush());
    EXPECT_TRUE (file->close());
    EXPECT_EQ (descriptorOf (path), -1);
    EXPECT_TRUE (file->close()) << "a second close is no failure";
    EXPECT_FALSE (file->rewind());
    EXPECT_FALSE (file->flush());
    EXPECT_FALSE (file->write ("y", 1));
    EXPECT_EQ (tovel_test::read_file (path), "Xbcdef");
}

TEST (TakeFile, AFullDiskFailsTheWriteAndKeepsWhatFitted)
{
    tovel_test::TempDir dir;
    SmallTmpfs disk (dir.path() / "disk", 64 * 1024);
    if (! disk.ok())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    auto file = NativeTakeFile::create (disk.path() / "take.wav");
    ASSERT_NE (file, nullptr);
    // 200,000 bytes go out in calls of at most 64 KiB; the first fills the disk, the second finds
    // no room.
    std::vector<unsigned char> bytes (200000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = (unsigned char) (i * 7);
    EXPECT_FALSE (file->write (bytes.data(), bytes.size()));
    EXPECT_TRUE (file->close());
    const auto kept = tovel_test::read_file (disk.path() / "take.wav");
    EXPECT_GT (kept.size(), 0u);
    EXPECT_LE (kept.size(), 64u * 1024u);
    EXPECT_EQ (kept, std::string (bytes.begin(), bytes.begin() + (std::ptrdiff_t) kept.size()));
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
    EXPECT_EQ (tovel_test::read_file (dir.path() / "lane2.wav"), "keep");

    // A refused writer leaves nothing open or on disk once rolled back.
    {
        NativeStudioTakeFiles files (lanePaths (dir.path() / "sub", 1));
        fs::create_directory (dir.path() / "sub");
        EXPECT_FALSE (files.prepare (4000, 1, 100, 7)) << "a rate no writer takes";
        EXPECT_EQ (entries (dir.path() / "sub"), 2u);
        EXPECT_EQ (descriptorOf (fs::canonical (dir.path() / "sub/lane1.wav")), -1);
    }
    EXPECT_EQ (entries (dir.path() / "sub"), 0u);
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
        ASSERT_TRUE (files.prepare (48000, 4, 256, validBit | 9));
        ASSERT_EQ (files.lanes.size(), 2u);
        EXPECT_EQ (files.lanes[1].laneId, 2u);
        files.markHandedOver();
        EXPECT_TRUE (files.rollback());
        // The lanes' writers are deleted here, as a session would at its end.
        files.lanes.clear();
    }
    EXPECT_EQ (entries (dir.path()), 4u);
    const auto journal = tovel_test::read_file (dir.path() / "lane2.tvq");
    ASSERT_EQ (journal.size(), 56u);
    EXPECT_EQ (le<int32_t> (journal, 40), 256);
    EXPECT_EQ (le<uint64_t> (journal, 48), validBit | 9);
}

// ---- Lane queue -----------------------------------------------------------------------------------

std::unique_ptr<NativeStudioLaneQueue> laneQueue()
{
    return std::make_unique<NativeStudioLaneQueue> (1, generation);
}

TEST (LaneQueue, AcceptsOnlyContinuousFiniteBlocksOfItsLaneAndPass)
{
    struct Case
    {
        const char* what;
        std::function<void (NativeStudioEngine::RawBlock&)> change;
        uint32_t failure;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int64_t timelineEnd = (int64_t { 1 } << 61) - 1;
    const std::vector<Case> cases = {
        { "the next block", [] (auto&) {}, 0 },
        { "another lane", [] (auto& b) { b.laneId = 2; }, 3 },
        { "another device generation", [] (auto& b) { b.deviceGeneration = generation + 1; }, 3 },
        { "another record pass", [] (auto& b) { b.recordPassGeneration = pass + 1; }, 3 },
        { "pass 0", [] (auto& b) { b.recordPassGeneration = 0; }, 3 },
        { "no left channel", [] (auto& b) { b.left = nullptr; }, 2 },
        { "no right channel", [] (auto& b) { b.right = nullptr; }, 2 },
        { "more than 2048 frames", [] (auto& b) { b.frames = 2049; }, 2 },
        { "a position before the timeline", [] (auto& b) { b.position = -1; }, 2 },
        { "a run past the timeline's end", [=] (auto& b) { b.position = timelineEnd - b.frames + 1; }, 2 },
        { "a run ending at the timeline's end", [=] (auto& b) { b.position = timelineEnd - b.frames; }, 0 },
        { "a device-frame gap", [] (auto& b) { b.deviceFrame += 1; }, 4 },
        { "a NaN", [nan] (auto& b) { const_cast<float*> (b.right)[100] = nan; }, 2 },
        { "an infinity", [] (auto& b) { const_cast<float*> (b.left)[0] = std::numeric_limits<float>::infinity(); }, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto q = laneQueue();
        Block first (1, generation, pass, 1000, 0, 256, 0);
        ASSERT_TRUE (q->push (first.raw));
        Block empty (1, generation + 7, 0, 5, -3, 0, 0);
        EXPECT_TRUE (q->push (empty.raw)) << "a block of 0 frames is taken and changes nothing";
        Block second (1, generation, pass, 1256, 256, 256, 256);
        c.change (second.raw);
        EXPECT_EQ (q->push (second.raw), c.failure == 0);
        EXPECT_EQ (q->failure(), c.failure);
        EXPECT_EQ (q->acceptedFrames(), c.failure == 0 ? 512u : 256u) << "nothing of a refused block is kept";
        EXPECT_EQ (q->unread(), c.failure == 0 ? 2u : 1u);
        Block third (1, generation, pass, 1512, 512, 256, 512);
        EXPECT_EQ (q->push (third.raw), c.failure == 0) << "a failed lane takes nothing more";
    }
}

TEST (LaneQueue, OverflowsAtItsPlacementsOrItsSamplesAndKeepsOrderAcrossTheWrap)
{
    {
        auto q = laneQueue();
        Block one (1, generation, pass, 0, 0, 1, 0);
        for (uint64_t i = 0; i < NativeStudioLaneQueue::placementCapacity; ++i)
        {
            one.raw.deviceFrame = one.raw.position = (int64_t) i;
            ASSERT_TRUE (q->push (one.raw)) << i;
        }
        one.raw.deviceFrame = one.raw.position = (int64_t) NativeStudioLaneQueue::placementCapacity;
        EXPECT_FALSE (q->push (one.raw)) << "8,192 blocks unread";
        EXPECT_EQ (q->failure(), (uint32_t) NativeStudioLaneQueue::overflow);
    }

    auto q = laneQueue();
    std::vector<float> out (2 * 2048);
    NativeStudioLaneQueue::Placement p;
    uint64_t frame = 0;
    const auto push = [&] (uint32_t frames) {
        Block b (1, generation, pass, frame, (int64_t) frame, frames, frame);
        const bool taken = q->push (b.raw);
        if (taken)
            frame += frames;
        return taken;
    };
    // 127 blocks of 2048 and one of 2047 leave room for one frame.
    for (int i = 0; i < 127; ++i)
        ASSERT_TRUE (push (2048));
    ASSERT_TRUE (push (2047));
    // Free three blocks, then fill across the end of the ring.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE (q->pop (p, out.data()));
    EXPECT_EQ (p.queueFrame, 2u * 2048u);
    EXPECT_EQ (p.frames, 2048u);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE (push (2048));
    EXPECT_FALSE (push (2)) << "one frame of room";
    EXPECT_EQ (q->failure(), (uint32_t) NativeStudioLaneQueue::overflow);

    // What comes out is the signal in order, across the wrap.
    uint64_t expected = 3 * 2048;
    while (q->pop (p, out.data()))
    {
        ASSERT_EQ (p.queueFrame, expected);
        ASSERT_EQ (p.deviceFrame, expected);
        for (uint64_t i = 0; i < p.frames; ++i)
        {
            ASSERT_EQ (out[2 * i], leftSample (1, expected + i)) << expected + i;
            ASSERT_EQ (out[2 * i + 1], -leftSample (1, expected + i));
        }
        expected += p.frames;
    }
    EXPECT_EQ (expected, frame);
}

TEST (LaneQueue, AResetQueueTakesItsNewLaneAsANewQueueWould)
{
    struct Case
    {
        const char* what;
        std::function<void (NativeStudioLaneQueue&)> use;
    };
    std::vector<float> out (2 * 2048);
    NativeStudioLaneQueue::Placement p;
    const std::vector<Case> cases = {
        { "blocks read and unread",
          [&] (NativeStudioLaneQueue& q) {
              for (uint64_t f = 0; f < 3 * 512; f += 512)
              {
                  Block b (1, generation, pass, 7000 + f, (int64_t) f, 512, f);
                  ASSERT_TRUE (q.push (b.raw));
              }
              ASSERT_TRUE (q.pop (p, out.data()));
          } },
        { "a failed lane",
          [] (NativeStudioLaneQueue& q) {
              Block b (1, generation, pass, 7000, 0, 256, 0);
              ASSERT_TRUE (q.push (b.raw));
              b.raw.deviceFrame += 1;
              ASSERT_FALSE (q.push (b.raw));
          } },
        { "a stopped lane", [] (NativeStudioLaneQueue& q) { q.stop(); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto q = laneQueue();
        c.use (*q);
        q->reset (2, generation + 1);
        EXPECT_EQ (q->failure(), 0u);
        EXPECT_EQ (q->acceptedFrames(), 0u);
        EXPECT_EQ (q->unread(), 0u);
        EXPECT_FALSE (q->isStopped());
        EXPECT_FALSE (q->pop (p, out.data())) << "nothing of the old lane comes out";
        // A new pass at any device frame, as a new lane's first block may come.
        Block first (2, generation + 1, pass + 5, 100, 0, 300, 0);
        ASSERT_TRUE (q->push (first.raw));
        Block next (2, generation + 1, pass + 5, 400, 300, 300, 300);
        ASSERT_TRUE (q->push (next.raw));
        for (uint64_t at : { 0u, 300u })
        {
            ASSERT_TRUE (q->pop (p, out.data()));
            EXPECT_EQ (p.queueFrame, at);
            EXPECT_EQ (p.deviceFrame, 100 + at);
            EXPECT_EQ (out[0], leftSample (2, at));
        }
        Block old (1, generation, pass, 700, 600, 300, 600);
        EXPECT_FALSE (q->push (old.raw)) << "the old lane's blocks are refused";
        EXPECT_EQ (q->failure(), (uint32_t) NativeStudioLaneQueue::lostLane);
    }
}

// ---- Lane writer ----------------------------------------------------------------------------------

/** A lane writer over two memory files. */
struct LaneRig
{
    std::shared_ptr<MemoryFile> audio = std::make_shared<MemoryFile>(), journal = std::make_shared<MemoryFile>();
    std::unique_ptr<NativeStudioTakeWriter> writer;
    uint64_t frame = 0;

    explicit LaneRig (int delay = 480, uint64_t key = validBit | (3ULL << 32) | 480)
    {
        writer = NativeStudioTakeWriter::create (std::make_unique<MemorySink> (audio),
                                                 std::make_unique<MemorySink> (journal), 48000, 1, generation, delay,
                                                 key);
    }

    /** The next run of frames of the signal, continuing on the device and the timeline. */
    bool push (uint32_t frames, int64_t positionJump = 0)
    {
        Block b (1, generation, pass, 5000 + frame, (int64_t) frame + positionJump, frames, frame);
        const bool taken = writer->push (b.raw);
        if (taken)
            frame += frames;
        return taken;
    }
};

TEST (LaneWriter, RefusesArgumentsItCannotRecordAndKeepsTheSinks)
{
    struct Case
    {
        const char* what;
        uint64_t lane;
        unsigned rate;
        int delay;
        uint64_t key;
        bool made;
    };
    const std::vector<Case> cases = {
        { "lane id 0", 0, 48000, 480, 1, false },
        { "a rate below 8 kHz", 1, 7999, 480, 1, false },
        { "a rate above 192 kHz", 1, 192001, 480, 1, false },
        { "a delay below -1", 1, 48000, -2, 0, false },
        { "a delay above 1,048,576", 1, 48000, 1048577, 1, false },
        { "a timing key without a delay", 1, 48000, -1, 1, false },
        { "no delay and no key", 1, 8000, -1, 0, true },
        { "the mixer's timing word, its valid bit set", 1, 192000, 1048576, ~0ULL >> 1 | validBit, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto audioFile = std::make_shared<MemoryFile>(), journalFile = std::make_shared<MemoryFile>();
        std::unique_ptr<NativeTakeSink> audio = std::make_unique<MemorySink> (audioFile);
        std::unique_ptr<NativeTakeSink> journal = std::make_unique<MemorySink> (journalFile);
        auto writer = NativeStudioTakeWriter::create (std::move (audio), std::move (journal), c.rate, c.lane, 1,
                                                      c.delay, c.key);
        EXPECT_EQ (writer != nullptr, c.made);
        EXPECT_EQ (audio == nullptr, c.made) << "a refused writer leaves the sinks with the caller";
        EXPECT_EQ (journal == nullptr, c.made);
        if (writer == nullptr)
            continue;
        writer->stop();
        EXPECT_EQ (writer->result().recordingTimingKey, c.key);
        const auto j = journalFile->contents();
        EXPECT_EQ (j.substr (0, 8), c.delay < 0 ? "TVQTAKE1" : "TVQTAKE2");
        EXPECT_EQ (j.size(), c.delay < 0 ? 40u : 56u) << "the header alone";
        EXPECT_EQ (audioFile->contents().size(), 58u);
    }
    std::unique_ptr<NativeTakeSink> journal = std::make_unique<MemorySink> (std::make_shared<MemoryFile>());
    EXPECT_EQ (NativeStudioTakeWriter::create (nullptr, std::move (journal), 48000, 1, 1, -1, 0), nullptr);
    EXPECT_NE (journal, nullptr);
}

TEST (LaneWriter, AThreadStartedLateWritesWhatWasQueuedAndANeverStartedOneEndsFailedWithHeadersOnly)
{
    for (const bool started : { true, false })
    {
        SCOPED_TRACE (started ? "started after the blocks came" : "never started");
        LaneRig rig;
        rig.writer.reset();
        rig.audio = std::make_shared<MemoryFile>();
        rig.journal = std::make_shared<MemoryFile>();
        rig.writer = NativeStudioTakeWriter::make (std::make_unique<MemorySink> (rig.audio),
                                                   std::make_unique<MemorySink> (rig.journal), 48000, 1, generation, 480,
                                                   validBit | (3ULL << 32) | 480);
        ASSERT_NE (rig.writer, nullptr);
        rig.writer->bringInFirstPages();
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE (rig.push (256)) << "the queue holds blocks before the thread runs";
        if (started)
        {
            rig.writer->requestReady();
            ASSERT_TRUE (rig.writer->startThread());
            EXPECT_FALSE (rig.writer->startThread()) << "one thread";
        }
        rig.writer->stop();
        rig.writer->stop();
        const auto& r = rig.writer->result();
        const uint64_t frames = started ? 50u * 256u : 0u;
        EXPECT_EQ (r.complete, started);
        EXPECT_EQ (r.failure, started ? 0u : (uint32_t) NativeStudioLaneQueue::storage);
        EXPECT_EQ (r.acceptedFrames, 50u * 256u);
        EXPECT_EQ (r.writtenFrames, frames);
        EXPECT_EQ (r.journalFrames, frames);
        const auto wav = rig.audio->contents();
        ASSERT_EQ (wav.size(), 58u + frames * 8u);
        EXPECT_EQ (le<uint32_t> (wav, 54), frames * 8u) << "the header counts what the file holds";
        EXPECT_EQ (rig.journal->contents().size(), 56u + (started ? 50u * 40u : 0u));
    }
}

TEST (LaneWriter, WritesEveryQueuedBlockThenTheFinalHeaders)
{
    LaneRig rig;
    // The disk is stuck while the whole take is queued: stopping still writes all of it.
    rig.audio->gateOpen = false;
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE (rig.push (192, i >= 200 ? 1000 : 0)) << i;
    rig.audio->gateOpen = true;
    rig.writer->stop();
    const auto& r = rig.writer->result();
    EXPECT_TRUE (r.complete);
    EXPECT_EQ (r.failure, 0u);
    EXPECT_EQ (r.acceptedFrames, 48000u);
    EXPECT_EQ (r.writtenFrames, 48000u);
    EXPECT_EQ (r.journalFrames, 48000u);
    EXPECT_EQ (r.writerLaneId, 1u);
    EXPECT_EQ (r.deviceGeneration, generation);
    EXPECT_EQ (r.sampleRate, 48000u);
    EXPECT_EQ (r.channels, 2u);
    EXPECT_EQ (r.recordingDelayFrames, 480);
    ASSERT_EQ (r.retainedRegions.size(), 2u) << "a jump on the timeline starts a new region";
    EXPECT_EQ (r.retainedRegions[0].frames, 200u * 192u);
    EXPECT_EQ (r.retainedRegions[1].queueFrame, 200u * 192u);
    EXPECT_EQ (r.retainedRegions[1].timelinePosition, 200 * 192 + 1000);
    EXPECT_EQ (r.retainedRegions[1].frames, 50u * 192u);

    const auto wav = rig.audio->contents();
    ASSERT_EQ (wav.size(), 58u + 48000u * 8u);
    EXPECT_EQ (wav.substr (0, 4), "RIFF");
    EXPECT_EQ (le<uint32_t> (wav, 4), 384050u);
    EXPECT_EQ (wav.substr (8, 8), "WAVEfmt ");
    EXPECT_EQ (le<uint32_t> (wav, 16), 18u);
    EXPECT_EQ (le<uint16_t> (wav, 20), 3u) << "IEEE float";
    EXPECT_EQ (le<uint16_t> (wav, 22), 2u);
    EXPECT_EQ (le<uint32_t> (wav, 24), 48000u);
    EXPECT_EQ (le<uint32_t> (wav, 28), 384000u);
    EXPECT_EQ (le<uint16_t> (wav, 32), 8u);
    EXPECT_EQ (le<uint16_t> (wav, 34), 32u);
    EXPECT_EQ (le<uint16_t> (wav, 36), 0u);
    EXPECT_EQ (wav.substr (38, 4), "fact");
    EXPECT_EQ (le<uint32_t> (wav, 42), 4u);
    EXPECT_EQ (le<uint32_t> (wav, 46), 48000u);
    EXPECT_EQ (wav.substr (50, 4), "data");
    EXPECT_EQ (le<uint32_t> (wav, 54), 384000u);
    for (uint64_t f = 0; f < 48000; f += 997)
    {
        EXPECT_EQ (floatAt (wav, 58 + 8 * f), leftSample (1, f));
        EXPECT_EQ (floatAt (wav, 62 + 8 * f), -leftSample (1, f));
    }

    const auto j = rig.journal->contents();
    ASSERT_EQ (j.size(), 56u + 250u * 40u) << "one record per block, never merged";
    EXPECT_EQ (j.substr (0, 8), "TVQTAKE2");
    EXPECT_EQ (le<uint32_t> (j, 8), 48000u);
    EXPECT_EQ (le<uint32_t> (j, 12), 2u);
    EXPECT_EQ (le<uint64_t> (j, 16), 1u);
    EXPECT_EQ (le<uint64_t> (j, 24), generation);
    EXPECT_EQ (le<uint64_t> (j, 32), 48000u);
    EXPECT_EQ (le<int32_t> (j, 40), 480);
    EXPECT_EQ (le<uint32_t> (j, 44), 0u);
    EXPECT_EQ (le<uint64_t> (j, 48), validBit | (3ULL << 32) | 480);
    for (uint64_t i = 0; i < 250; ++i)
    {
        const size_t at = 56 + 40 * i;
        ASSERT_EQ (le<uint64_t> (j, at), 192 * i);
        ASSERT_EQ (le<uint64_t> (j, at + 8), 5000 + 192 * i);
        ASSERT_EQ (le<int64_t> (j, at + 16), (int64_t) (192 * i) + (i >= 200 ? 1000 : 0));
        ASSERT_EQ (le<uint64_t> (j, at + 24), pass);
        ASSERT_EQ (le<uint32_t> (j, at + 32), 192u);
        ASSERT_EQ (le<uint32_t> (j, at + 36), 0u);
    }
}

TEST (LaneWriter, AStorageFailureStopsTheLaneAndTheHeadersDescribeWhatWasWritten)
{
    struct Case
    {
        const char* what;
        int audioFailsAt, journalFailsAt;
        bool flushFails;
        uint64_t written, journalled;
    };
    // Writes are counted once the headers are out.
    const std::vector<Case> cases = {
        { "the audio write of the 3rd block", 3, -1, false, 2 * 256, 2 * 256 },
        { "the journal record of the 3rd block", -1, 3, false, 3 * 256, 2 * 256 },
        { "the flush at the end", -1, -1, true, 10 * 256, 10 * 256 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        LaneRig rig (-1, 0);
        rig.audio->failFromWrite = c.audioFailsAt;
        rig.journal->failFromWrite = c.journalFailsAt;
        rig.audio->failFlush = c.flushFails;
        // The whole take is queued before the writer may write: a lane refuses blocks once its
        // writer has failed, which a fast writer would do before the last push.
        rig.audio->gateOpen = false;
        rig.journal->gateOpen = false;
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE (rig.push (256));
        rig.audio->gateOpen = true;
        rig.journal->gateOpen = true;
        rig.writer->stop();
        const auto& r = rig.writer->result();
        EXPECT_FALSE (r.complete);
        EXPECT_EQ (r.failure, (uint32_t) NativeStudioLaneQueue::storage);
        EXPECT_EQ (r.writtenFrames, c.written);
        EXPECT_EQ (r.journalFrames, c.journalled);
        const auto wav = rig.audio->contents();
        const auto j = rig.journal->contents();
        EXPECT_EQ (le<uint32_t> (wav, 46), c.written);
        EXPECT_EQ (le<uint32_t> (wav, 54), 8 * c.written);
        EXPECT_EQ (le<uint32_t> (wav, 4), 50 + 8 * c.written);
        EXPECT_EQ (le<uint64_t> (j, 32), c.journalled);
        for (uint64_t f = 0; f < c.written; f += 101)
            ASSERT_EQ (floatAt (wav, 58 + 8 * f), leftSample (1, f));
        // Later blocks are neither written nor journalled: at most the half-written one follows.
        EXPECT_LE (wav.size(), 58 + 8 * (c.written + 128));
        EXPECT_LE (j.size(), 40 + 40 * (c.journalled / 256) + 20);
        EXPECT_EQ (wav.size(), 58 + 8 * c.written) << "the half-written block is cut off";
        EXPECT_EQ (j.size(), 40 + 40 * (c.journalled / 256)) << "and the half-written record";
    }
}

TEST (LaneWriter, TheBlockThatWouldReachTheSizeLimitIsNotWritten)
{
    LaneRig rig (-1, 0);
    rig.audio->discard = true;
    rig.journal->discard = true;
    // 262,143 blocks of 2048 frames and one of 2042 fill the file to one frame below the limit.
    const uint64_t fullBlocks = (NativeStudioTakeWriter::frameLimit - 1) / 2048;
    const uint32_t rest = (uint32_t) (NativeStudioTakeWriter::frameLimit - 1 - fullBlocks * 2048);
    Block b (1, generation, pass, 0, 0, 2048, 0);
    const auto pushNext = [&] (uint32_t frames) {
        while (rig.writer->unreadBlocks() > 100)
            std::this_thread::yield();
        b.raw.frames = frames;
        const bool taken = rig.writer->push (b.raw);
        b.raw.deviceFrame += frames;
        b.raw.position += frames;
        return taken;
    };
    for (uint64_t i = 0; i < fullBlocks; ++i)
        ASSERT_TRUE (pushNext (2048)) << i;
    ASSERT_TRUE (pushNext (rest));
    ASSERT_TRUE (pushNext (1)) << "queued; the writer refuses it";
    rig.writer->stop();
    const auto& r = rig.writer->result();
    EXPECT_EQ (r.failure, (uint32_t) NativeStudioLaneQueue::storage);
    EXPECT_EQ (r.writtenFrames, NativeStudioTakeWriter::frameLimit - 1);
    EXPECT_EQ (r.acceptedFrames, NativeStudioTakeWriter::frameLimit);
    EXPECT_FALSE (r.complete);
    ASSERT_EQ (r.retainedRegions.size(), 1u);
    EXPECT_EQ (r.retainedRegions[0].frames, NativeStudioTakeWriter::frameLimit - 1);
}

TEST (LaneWriter, TheRegionListEndsAt65536Regions)
{
    LaneRig rig (-1, 0);
    for (uint64_t i = 0; i <= NativeStudioTakeWriter::maxRegions; ++i)
    {
        while (rig.writer->unreadBlocks() > 1000)
            std::this_thread::yield();
        // Every block jumps on the timeline: each is a region of its own.
        ASSERT_TRUE (rig.push (1, (int64_t) i));
    }
    rig.writer->stop();
    const auto& r = rig.writer->result();
    EXPECT_EQ (r.failure, (uint32_t) NativeStudioLaneQueue::placementOverflow);
    EXPECT_EQ (r.retainedRegions.size(), NativeStudioTakeWriter::maxRegions);
    EXPECT_EQ (r.writtenFrames, NativeStudioTakeWriter::maxRegions + 1) << "the block itself reached the files";
    EXPECT_EQ (r.journalFrames, NativeStudioTakeWriter::maxRegions + 1);
}

// ---- Take storage ---------------------------------------------------------------------------------

/** A take of writers over memory files: each lane records 40 blocks of 256 frames from device
    frame 100 on, then every writer is stopped. */
struct MemoryTake
{
    /** In lane order, audio then journal. */
    std::vector<std::string> files;
    /** The most heap memory held at once while the writers were made. */
    int64_t makingBytes = 0;
};

MemoryTake memoryTake (NativeStudioTakeStorage* storage, std::initializer_list<uint64_t> ids, uint64_t deviceGeneration)
{
    MemoryTake take;
    std::vector<std::shared_ptr<MemoryFile>> files;
    for (size_t i = 0; i < 2 * ids.size(); ++i)
        files.push_back (std::make_shared<MemoryFile>());
    std::vector<std::unique_ptr<NativeStudioTakeWriter>> writers;
    writers.reserve (ids.size());
    {
        CountAllocations scope;
        for (const uint64_t id : ids)
            writers.push_back (NativeStudioTakeWriter::make (std::make_unique<MemorySink> (files[2 * writers.size()]),
                                                             std::make_unique<MemorySink> (files[2 * writers.size() + 1]),
                                                             48000, id, deviceGeneration, 480, validBit | 480, storage));
        take.makingBytes = scope.peakBytes();
    }
    for (const auto& writer : writers)
    {
        EXPECT_NE (writer, nullptr);
        if (writer == nullptr)
            return take;
        writer->startThread();
    }
    for (uint64_t f = 0; f < 40 * 256; f += 256)
        for (size_t lane = 0; lane < writers.size(); ++lane)
        {
            Block block (ids.begin()[lane], deviceGeneration, pass, 100 + f, (int64_t) f, 256, f);
            EXPECT_TRUE (writers[lane]->push (block.raw));
        }
    for (auto& writer : writers)
    {
        writer->stop();
        EXPECT_TRUE (writer->result().complete);
        writer.reset();
    }
    for (const auto& file : files)
        take.files.push_back (file->contents());
    return take;
}

TEST (StudioTakeStorage, ALaterTakeReusesTheQueuesAndWritesWhatAFreshTakeWrites)
{
    NativeStudioTakeStorage storage;
    // A first take that leaves its queues used: blocks written, one lane failed at a gap.
    {
        std::vector<std::unique_ptr<NativeStudioTakeWriter>> first;
        for (const uint64_t id : { 1, 2 })
        {
            first.push_back (NativeStudioTakeWriter::make (std::make_unique<MemorySink> (std::make_shared<MemoryFile>()),
                                                           std::make_unique<MemorySink> (std::make_shared<MemoryFile>()),
                                                           48000, id, generation, -1, 0, &storage));
            ASSERT_NE (first.back(), nullptr);
            ASSERT_TRUE (first.back()->startThread());
            Block b (id, generation, pass, 5000, 0, 1024, 0);
            ASSERT_TRUE (first.back()->push (b.raw));
        }
        Block gap (2, generation, pass, 7000, 1024, 256, 1024);
        EXPECT_FALSE (first[1]->push (gap.raw));
        EXPECT_EQ (storage.kept(), 2u);
        auto third = NativeStudioTakeWriter::make (std::make_unique<MemorySink> (std::make_shared<MemoryFile>()),
                                                   std::make_unique<MemorySink> (std::make_shared<MemoryFile>()), 48000,
                                                   3, generation, -1, 0, &storage);
        EXPECT_EQ (storage.kept(), 3u) << "a lent queue is never lent twice";
    }

    const auto fresh = memoryTake (nullptr, { 4, 5 }, generation + 1);
    const auto reused = memoryTake (&storage, { 4, 5 }, generation + 1);
    EXPECT_LT (reused.makingBytes, (int64_t) sizeof (NativeStudioTakeStorage::LaneBuffers) / 4) << "no rings were allocated";
    EXPECT_EQ (storage.kept(), 3u);
    ASSERT_EQ (reused.files.size(), 4u);
    ASSERT_EQ (fresh.files.size(), 4u);
    EXPECT_EQ (fresh.files[0].size(), 58u + 40u * 256u * 8u);
    for (size_t i = 0; i < fresh.files.size(); ++i)
        EXPECT_TRUE (reused.files[i] == fresh.files[i]) << "file " << i << " differs from a fresh take's";

    // All 64 queues lent: one more writer is refused and leaves its sinks with the caller.
    std::vector<std::unique_ptr<NativeStudioTakeWriter>> all;
    for (uint64_t id = 1; id <= NativeStudioTakeStorage::maxLanes; ++id)
        all.push_back (NativeStudioTakeWriter::make (std::make_unique<MemorySink> (std::make_shared<MemoryFile>()),
                                                     std::make_unique<MemorySink> (std::make_shared<MemoryFile>()), 48000,
                                                     id, generation, -1, 0, &storage));
    std::unique_ptr<NativeTakeSink> audio = std::make_unique<MemorySink> (std::make_shared<MemoryFile>());
    std::unique_ptr<NativeTakeSink> journal = std::make_unique<MemorySink> (std::make_shared<MemoryFile>());
    EXPECT_EQ (NativeStudioTakeWriter::make (std::move (audio), std::move (journal), 48000, 65, generation, -1, 0, &storage),
               nullptr);
    EXPECT_NE (audio, nullptr);
    EXPECT_NE (journal, nullptr);
}

// ---- Recorder and session -------------------------------------------------------------------------

/** Lanes with writers over memory files, for the recorder. */
std::vector<NativeStudioRecorder::Lane> memoryLanes (std::initializer_list<uint64_t> ids)
{
    std::vector<NativeStudioRecorder::Lane> lanes;
    for (const uint64_t id : ids)
        lanes.push_back ({ id, NativeStudioTakeWriter::create (std::make_unique<MemorySink> (std::make_shared<MemoryFile>()),
                                                               std::make_unique<MemorySink> (std::make_shared<MemoryFile>()),
                                                               48000, id == 0 ? 1 : id, generation, -1, 0) });
    return lanes;
}

TEST (StudioRecorder, StartsOnlyAValidSetOfLanes)
{
    struct Case
    {
        const char* what;
        std::function<std::vector<NativeStudioRecorder::Lane>()> lanes;
    };
    const std::vector<Case> cases = {
        { "no lanes", [] { return memoryLanes ({}); } },
        { "a lane id used twice", [] { return memoryLanes ({ 1, 2, 1 }); } },
        { "lane id 0", [] { return memoryLanes ({ 1, 0 }); } },
        { "a lane without writer",
          [] {
              auto lanes = memoryLanes ({ 1, 2 });
              lanes[1].writer.reset();
              return lanes;
          } },
        { "65 lanes",
          [] {
              std::vector<NativeStudioRecorder::Lane> lanes;
              for (uint64_t id = 1; id <= 65; ++id)
                  lanes.push_back (std::move (memoryLanes ({ id })[0]));
              return lanes;
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        NativeStudioRecorder recorder;
        auto lanes = c.lanes();
        const size_t count = lanes.size();
        EXPECT_FALSE (recorder.start (std::move (lanes)));
        EXPECT_EQ (lanes.size(), count) << "the lanes stay with the caller";
        EXPECT_EQ (recorder.active.load(), nullptr);
    }

    NativeStudioRecorder recorder;
    auto lanes = memoryLanes ({ 5, 6 });
    ASSERT_TRUE (recorder.start (std::move (lanes)));
    auto more = memoryLanes ({ 7 });
    EXPECT_FALSE (recorder.start (std::move (more))) << "one take at a time";
    EXPECT_EQ (more.size(), 1u);

    const auto hook = recorder.endpoint();
    Block other (8, generation, pass, 0, 0, 64, 0);
    EXPECT_FALSE (hook.callback (hook.context, other.raw)) << "a lane that is not in the take";
    Block five (5, generation, pass, 0, 0, 64, 0);
    EXPECT_TRUE (hook.callback (hook.context, five.raw));
    EXPECT_EQ (recorder.inUse.load(), 0u);

    std::vector<NativeStudioRecorder::Completed> done (3);
    EXPECT_FALSE (recorder.collect (done)) << "still active";
    EXPECT_EQ (done.size(), 3u);
    recorder.deactivate();
    EXPECT_FALSE (hook.callback (hook.context, five.raw)) << "no take any more";
    recorder.inUse.fetch_add (1); // the audio thread inside the hook
    EXPECT_FALSE (recorder.collect (done));
    EXPECT_EQ (done.size(), 3u) << "left alone";
    recorder.inUse.fetch_sub (1);
    ASSERT_TRUE (recorder.collect (done));
    ASSERT_EQ (done.size(), 2u);
    EXPECT_EQ (done[0].laneId, 5u);
    EXPECT_TRUE (done[0].complete);
    EXPECT_EQ (done[0].writtenFrames, 64u);
    EXPECT_EQ (done[1].laneId, 6u);
    EXPECT_FALSE (done[1].complete) << "a lane that never received a block is no recording";
    EXPECT_EQ (done[1].failure, (uint32_t) NativeStudioLaneQueue::lostLane);
    EXPECT_EQ (done[1].writtenFrames, 0u);
    EXPECT_TRUE (recorder.collect (done));
    EXPECT_TRUE (done.empty()) << "nothing owned: an empty list";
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
        EXPECT_TRUE (driver.configure (48000.0, 1, { 1, 2 }, 0, nullptr));
        EXPECT_TRUE (driver.activate());
        recordCommand.revision = 3;
        recordCommand.playing = true;
        recordCommand.recording = true;
    }
    ~SessionRig() { driver.attached.store (nullptr); }

    std::vector<NativeStudioRecorder::Lane> prepared (NativeStudioTakeFiles& files)
    {
        EXPECT_TRUE (files.prepare (48000, generation, 100, validBit | 7));
        return std::move (files.lanes);
    }

    /** Hands a run of the signal to a lane through the recorder hook, as the engine does. */
    bool record (uint64_t lane, uint64_t frame, uint32_t frames)
    {
        const auto hook = session.recorder.endpoint();
        Block b (lane, generation, pass, 48000 + frame, (int64_t) frame, frames, frame);
        return hook.callback (hook.context, b.raw);
    }

    NativeTransport::Command stopCommand (uint64_t revision)
    {
        auto stop = recordCommand;
        stop.revision = revision;
        stop.recording = false;
        return stop;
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
    files.markHandedOver();
    EXPECT_EQ (session.state.load(), NativeStudioRecordingSession::recording);
    EXPECT_EQ (driver.owned->engine.transport().lastPublishedRevision(), 3u) << "the recording transport was published";
    NativeStudioTakeFiles second (lanePaths (dir.path() / "second", 1));
    fs::create_directory (dir.path() / "second");
    EXPECT_FALSE (session.begin (driver, prepared (second), recordCommand)) << "one take at a time";
    EXPECT_FALSE (session.poll (driver, done)) << "still recording";
    for (uint64_t f = 0; f < 4800; f += 480)
    {
        EXPECT_TRUE (record (1, f, 480));
        EXPECT_TRUE (record (2, f, 480));
    }

    ASSERT_TRUE (session.transport (driver, stopCommand (4)));
    EXPECT_EQ (session.state.load(), NativeStudioRecordingSession::stopping);
    EXPECT_FALSE (session.transport (driver, stopCommand (5))) << "no transport while stopping";
    EXPECT_FALSE (session.poll (driver, done)) << "the stop has not reached the audio thread";
    EXPECT_TRUE (record (2, 4800, 480)) << "frames before the stop still arrive";
    driver.owned->engine.lostLaneMask = 0b01;
    driver.owned->appliedTransportRevision = 4;
    // The audio thread is inside the hook: the session waits in finalizing and loses nothing.
    session.recorder.inUse.fetch_add (1);
    EXPECT_FALSE (session.poll (driver, done));
    EXPECT_EQ (session.state.load(), NativeStudioRecordingSession::finalizing);
    session.recorder.inUse.fetch_sub (1);
    EXPECT_FALSE (record (2, 5280, 480)) << "the take is closed to the hook";
    EXPECT_EQ (session.recorder.inUse.load(), 0u);
    ASSERT_TRUE (session.poll (driver, done));
    EXPECT_EQ (session.state.load(), NativeStudioRecordingSession::idle);
    ASSERT_EQ (done.size(), 2u);
    EXPECT_FALSE (done[0].complete);
    EXPECT_EQ (done[0].failure, (uint32_t) NativeStudioLaneQueue::lostLane) << "lane index 0 was lost";
    EXPECT_TRUE (done[1].complete);
    EXPECT_EQ (done[1].laneId, 2u);
    EXPECT_EQ (done[1].writtenFrames, 5280u);
    EXPECT_EQ (done[1].recordingDelayFrames, 100);
    EXPECT_EQ (done[1].recordingTimingKey, validBit | 7);
    EXPECT_EQ (done[1].sampleRate, 48000u);
    ASSERT_EQ (done[1].retainedRegions.size(), 1u);
    EXPECT_EQ (done[1].retainedRegions[0].deviceFrame, 48000u);
    EXPECT_EQ (fs::file_size (dir.path() / "lane2.wav"), 58u + 5280u * 8u);
    EXPECT_FALSE (session.poll (driver, done)) << "idle again";
}

TEST (RecordingSessionPoll, AFailedOrDetachedEngineFailsEveryLane)
{
    for (const bool detach : { false, true })
    {
        SCOPED_TRACE (detach ? "detached" : "failed");
        SessionRig f;
        NativeStudioTakeFiles files (lanePaths (f.dir.path(), 2));
        ASSERT_TRUE (f.session.begin (f.driver, f.prepared (files), f.recordCommand));
        files.markHandedOver();
        EXPECT_TRUE (f.record (1, 0, 256));
        if (detach)
            f.driver.attached.store (nullptr);
        else
            f.driver.owned->latchFailure (NativeStudioFailure::frameDiscontinuity);
        std::vector<NativeStudioRecorder::Completed> done;
        ASSERT_TRUE (f.session.poll (f.driver, done));
        ASSERT_EQ (done.size(), 2u);
        for (const auto& c : done)
        {
            EXPECT_FALSE (c.complete);
            EXPECT_EQ (c.failure, 3u);
        }
        EXPECT_EQ (done[0].writtenFrames, 256u) << "what arrived is still in the file";
    }
}

TEST (RecordingSessionEngine, ArmedLanesRecordWhatArrivedAtThePositionsHeardThenAndAnUnarmedLaneFails)
{
    // Three armed lanes on inputs 0..2 and one unarmed lane; 300 frames of recording delay.
    tovel_test::TempDir dir;
    NativeStudioDriver driver;
    ASSERT_TRUE (driver.configure (48000.0, 1, { 1, 2, 3, 4 }, 0, createNativeSendProcessors));
    NativeStudioEngine::Routes routes;
    routes.revision = 1;
    for (int lane = 0; lane < 3; ++lane)
        routes.lanes[(size_t) lane] = { .left = lane, .armed = true };
    ASSERT_TRUE (driver.owned->engine.publishRoutes (routes));
    ASSERT_TRUE (driver.activate());

    // Input c at device frame f names both; an impulse arrives on input 1 at device frame 1556.
    constexpr uint64_t impulseFrame = 1556;
    const auto input = [] (int c, uint64_t f) {
        return c == 1 && f == impulseFrame ? 1.0f : (float) c / 8.0f + (float) (f % 4096) / 65536.0f;
    };
    std::vector<std::vector<float>> in (3, std::vector<float> (256)), out (2, std::vector<float> (256));
    uint64_t frame = 0;
    NativeStudioRecordingSession session;
    const auto block = [&] {
        for (int c = 0; c < 3; ++c)
            for (uint64_t i = 0; i < 256; ++i)
                in[(size_t) c][i] = input (c, frame + i);
        const float* ins[3] = { in[0].data(), in[1].data(), in[2].data() };
        float* outs[2] = { out[0].data(), out[1].data() };
        const auto hook = session.recorder.endpoint();
        const int32_t result = driver.process (ins, 3, 0b111, outs, 2, 256, 48000.0, 1, frame, &hook);
        frame += 256;
        return result;
    };
    ASSERT_EQ (block(), 1);

    NativeStudioTakeFiles files (lanePaths (dir.path(), 4));
    const uint64_t key = driver.owned->engine.mixer().recordingTimingWord() & ~NativeMixerGraph::timingSettledBit;
    ASSERT_NE (key & validBit, 0u) << "the key keeps the valid bit";
    ASSERT_TRUE (files.prepare (48000, 1, 300, key));
    NativeTransport::Command record;
    record.revision = 1;
    record.playing = record.locate = record.recording = true;
    record.recordingDelayFrames = 300;
    record.recordingTimingKey = key;
    ASSERT_TRUE (session.begin (driver, std::move (files.lanes), record));
    files.markHandedOver();
    {
        CountAllocations audioThread;
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ (block(), 1);
        EXPECT_EQ (audioThread.count(), 0) << "the recorder hook never reaches the heap";
    }
    auto stop = record;
    stop.revision = 2;
    stop.locate = stop.recording = false;
    ASSERT_TRUE (session.transport (driver, stop));
    std::vector<NativeStudioRecorder::Completed> done;
    for (int i = 0; i < 20 && ! session.poll (driver, done); ++i)
        ASSERT_EQ (block(), 1);
    ASSERT_EQ (done.size(), 4u);

    // Recording ran for the 20 blocks from device frame 256: what arrived 300 frames later is
    // what was heard then, from position 0 on, and the take ends with the last of them.
    const uint64_t firstFrame = 256 + 300, recorded = 20 * 256;
    for (int lane = 1; lane <= 3; ++lane)
    {
        SCOPED_TRACE (lane);
        const auto& c = done[(size_t) lane - 1];
        EXPECT_TRUE (c.complete);
        EXPECT_EQ (c.writtenFrames, recorded);
        EXPECT_EQ (c.recordingDelayFrames, 300);
        EXPECT_EQ (c.recordingTimingKey, key);
        const auto wav = tovel_test::read_file (dir.path() / ("lane" + std::to_string (lane) + ".wav"));
        ASSERT_EQ (wav.size(), 58 + 8 * recorded);
        for (uint64_t k = 0; k < recorded; ++k)
        {
            ASSERT_EQ (floatAt (wav, 58 + 8 * k), input (lane - 1, firstFrame + k)) << k;
            ASSERT_EQ (floatAt (wav, 62 + 8 * k), input (lane - 1, firstFrame + k)) << k;
        }
        const auto journal = tovel_test::read_file (dir.path() / ("lane" + std::to_string (lane) + ".tvq"));
        uint64_t journalled = 0;
        for (size_t at = 56; at + 40 <= journal.size(); at += 40)
        {
            EXPECT_EQ (le<uint64_t> (journal, at), journalled);
            EXPECT_EQ (le<uint64_t> (journal, at + 8), firstFrame + journalled);
            EXPECT_EQ (le<int64_t> (journal, at + 16), (int64_t) journalled);
            journalled += le<uint32_t> (journal, at + 32);
        }
        EXPECT_EQ (journalled, recorded);
    }
    const auto lane2 = tovel_test::read_file (dir.path() / "lane2.wav");
    EXPECT_EQ (floatAt (lane2, 58 + 8 * (impulseFrame - firstFrame)), 1.0f)
        << "the impulse lands at the position that was playing when it was heard, 1000";
    EXPECT_FALSE (done[3].complete) << "an unarmed lane is no recording";
    EXPECT_EQ (done[3].failure, (uint32_t) NativeStudioLaneQueue::lostLane);
    EXPECT_EQ (done[3].writtenFrames, 0u);
    driver.stop();
}
} // namespace
