// Studio takes against real files and real faults: other programs (JUCE, sox) read the lane
// files, a disk that fills up, a disk that stalls, and a process killed in the middle of a take.

#include "rackmond/studio/NativeStudioDriverSession.h"
#include "rackmond/studio/NativeStudioRecordingSession.h"
#include "rackmond/studio/NativeStudioTakeFiles.h"
#include "test_support/ChildProcess.h"
#include "test_support/Eventually.h"
#include "test_support/TakeTestSupport.h"
#include "test_support/TempHome.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace take_test;

namespace
{
// Each block carries both numbers. The generation is also given to the driver and the files, and
// the pass is read back from the journal records.
constexpr uint64_t generation = 2, pass = 5;
// Three values packed into one: bit 63 set, 7 from bit 32 up and 300 in the low 32 bits. The same
// 300 is passed to the take files on its own as well.
constexpr uint64_t timingKey = (1ULL << 63) | (7ULL << 32) | 300;

/** A selected, attached engine of lanes 1..count and an idle recording session. */
struct Studio
{
    // Declared before the session and so destroyed after it, as members go in reverse order.
    NativeStudioDriver driver;
    NativeStudioRecordingSession session;
    // The revision of the last command made. stop() reports this same number back as applied.
    uint64_t revision = 0;

    explicit Studio (uint32_t count)
    {
        std::vector<uint64_t> ids;
        for (uint64_t id = 1; id <= count; ++id)
            ids.push_back (id);
        EXPECT_TRUE (driver.configure (48000.0, generation, ids, 0, nullptr));
        EXPECT_TRUE (driver.activate());
    }
    // Clears the attached engine before the members are destroyed, since this body runs first.
    ~Studio() { driver.attached.store (nullptr); }

    NativeTransport::Command command (bool recording)
    {
        NativeTransport::Command c;
        // Each command gets a revision of its own, so the stop that follows a start is a newer
        // command and not a repeat.
        c.revision = ++revision;
        c.playing = true;
        c.recording = recording;
        return c;
    }

    /** Creates the lane files of lanes 1..count in the folder and starts the take. */
    bool begin (const fs::path& folder, int count, const std::string& prefix = "lane")
    {
        std::vector<NativeStudioTakeFiles::Path> paths;
        for (int lane = 1; lane <= count; ++lane)
            paths.push_back ({ (uint64_t) lane, folder / (prefix + std::to_string (lane) + ".wav"),
                               folder / (prefix + std::to_string (lane) + ".tvq") });
        // The writers of the lanes are made by prepare and then move into the session, while this
        // object lives until the function returns.
        NativeStudioTakeFiles files (std::move (paths));
        // The order matters: the lanes are moved only if prepare succeeded, because || stops at
        // the first failure.
        if (! files.prepare (48000, generation, 300, timingKey) || ! session.begin (driver, std::move (files.lanes), command (true)))
            return false;
        // Reached only once the session has taken the lanes. On an early return the object is
        // destroyed without this mark.
        files.markHandedOver();
        return true;
    }

    /** A run of the lane's signal through the recorder hook, as the engine hands it over:
        device frames from 10,000, the timeline from 96,000. */
    bool record (uint64_t lane, uint64_t frame, uint32_t frames)
    {
        const auto hook = session.recorder.endpoint();
        // Device frame and timeline position start from different bases, so a journal that mixed
        // them up would show it: frame 480 is device frame 10,480 and position 96,480.
        Block b (lane, generation, pass, 10000 + frame, 96000 + (int64_t) frame, frames, frame);
        // False means the recorder refused the block. The full-disk test records until that
        // happens.
        return hook.callback (hook.context, b.raw);
    }

    /** Stops recording, lets the stop reach the engine and collects the lanes. */
    std::vector<NativeStudioRecorder::Completed> stop()
    {
        EXPECT_TRUE (session.transport (driver, command (false)));
        // No engine runs here, so the test plays its part and reports the stop as applied. This
        // must come after the command above, which raised the revision, and before the poll that
        // collects the lanes.
        driver.owned->appliedTransportRevision = revision;
        std::vector<NativeStudioRecorder::Completed> done;
        EXPECT_TRUE (session.poll (driver, done));
        return done;
    }
};

/** What a JUCE reader finds in a lane file, and whether its samples are the lane's signal. */
struct JuceRead
{
    bool opened = false;
    int channels = 0;
    double rate = 0;
    int64_t frames = 0;
    bool floatData = false;
    bool signalMatches = false;
};

// A file that cannot be opened or parsed comes back with `opened` still false and the other fields
// at their defaults, so callers get a failed check and no crash.
JuceRead readWithJuce (const fs::path& path, uint64_t lane)
{
    JuceRead r;
    auto stream = std::make_unique<juce::FileInputStream> (juce::File (path.string()));
    if (! stream->openedOk())
        return r;
    juce::WavAudioFormat format;
    // The raw stream is handed over for good: the reader owns it on success, and the true flag has
    // JUCE delete it if no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (stream.release(), true));
    if (reader == nullptr)
        return r;
    r.opened = true;
    r.channels = (int) reader->numChannels;
    r.rate = reader->sampleRate;
    r.frames = reader->lengthInSamples;
    r.floatData = reader->usesFloatingPointData;
    juce::AudioBuffer<float> samples ((int) reader->numChannels, (int) r.frames);
    reader->read (&samples, 0, (int) r.frames, 0, true, true);
    // Starting from the channel count keeps the loop from asking for a second channel that is not
    // there. A stereo file without frames counts as a match, which is why callers check the frame
    // count too.
    r.signalMatches = r.channels == 2;
    // The samples are compared exactly, as 32-bit floats should come back unchanged. The loop ends
    // at the first difference.
    for (int f = 0; f < (int) r.frames && r.signalMatches; ++f)
        r.signalMatches = samples.getSample (0, f) == leftSample (lane, (uint64_t) f)
                       && samples.getSample (1, f) == -leftSample (lane, (uint64_t) f);
    return r;
}

// Returns one property of the file as text. The line end soxi prints is trimmed so that it can be
// compared with a plain number.
std::string soxi (const std::string& option, const fs::path& path)
{
    const auto r = tovel_test::runProgram ({ "soxi", option, path.string() });
    EXPECT_EQ (r.exitCode, 0) << "soxi " << option << " " << path << ": " << r.err;
    auto text = r.out;
    while (! text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

/** The raw samples sox decodes from the file, as 32-bit floats. */
std::string soxSamples (const fs::path& path)
{
    const auto r = tovel_test::runProgram ({ "sox", path.string(), "-t", "f32", "-" });
    EXPECT_EQ (r.exitCode, 0) << r.err;
    return r.out;
}

// One 40-byte record that places a block: the fields below take 36 bytes, and the last 4 are not
// read here.
struct JournalRecord
{
    uint64_t offset = 0, deviceFrame = 0;
    int64_t position = 0;
    uint64_t pass = 0;
    uint32_t frames = 0;
};

/** The whole records after a journal's header (a torn last one is left out). */
std::vector<JournalRecord> journalRecords (const std::string& journal, size_t headerBytes)
{
    std::vector<JournalRecord> records;
    // A record counts only if all 40 bytes are there. After a 56-byte header, a journal of 150
    // bytes gives two records and leaves 14 bytes of a torn third.
    for (size_t at = headerBytes; at + 40 <= journal.size(); at += 40)
        records.push_back ({ le<uint64_t> (journal, at), le<uint64_t> (journal, at + 8), le<int64_t> (journal, at + 16),
                             le<uint64_t> (journal, at + 24), le<uint32_t> (journal, at + 32) });
    return records;
}

TEST (StudioTakeFilesRead, FourLanesOpenInJuceAndSoxWithJournalsThatPlaceEveryBlock)
{
    tovel_test::TempDir dir;
    Studio studio (4);
    ASSERT_TRUE (studio.begin (dir.path(), 4));
    // Lane l records 9,600 + 480 l frames in blocks of 480.
    for (uint64_t frame = 0; frame < 11520; frame += 480)
        for (uint64_t lane = 1; lane <= 4; ++lane)
        {
            // The lanes stop at different lengths, 10,080 frames for lane 1 up to 11,520 for lane
            // 4, so files or counts swapped between lanes would be noticed.
            if (frame < 9600 + 480 * lane)
            {
                ASSERT_TRUE (studio.record (lane, frame, 480));
            }
        }
    const auto done = studio.stop();
    ASSERT_EQ (done.size(), 4u);
    for (uint64_t lane = 1; lane <= 4; ++lane)
    {
        SCOPED_TRACE (lane);
        const uint64_t frames = 9600 + 480 * lane;
        // Relies on the lanes being collected in the order of their ids.
        const auto& c = done[lane - 1];
        EXPECT_TRUE (c.complete);
        EXPECT_EQ (c.writtenFrames, frames);
        const auto wavPath = dir.path() / ("lane" + std::to_string (lane) + ".wav");

        const auto juce = readWithJuce (wavPath, lane);
        ASSERT_TRUE (juce.opened);
        EXPECT_EQ (juce.channels, 2);
        EXPECT_EQ (juce.rate, 48000.0);
        EXPECT_EQ (juce.frames, (int64_t) frames);
        EXPECT_TRUE (juce.floatData);
        EXPECT_TRUE (juce.signalMatches);

        EXPECT_EQ (soxi ("-c", wavPath), "2");
        EXPECT_EQ (soxi ("-r", wavPath), "48000");
        EXPECT_EQ (soxi ("-s", wavPath), std::to_string (frames));
        EXPECT_EQ (soxi ("-b", wavPath), "32");
        const auto decoded = soxSamples (wavPath);
        EXPECT_EQ (decoded.size(), 8 * frames);
        // The audio starts at byte 58, after the header. Comparing all the rest also fails if
        // anything followed the samples.
        EXPECT_TRUE (decoded == tovel_test::read_file (wavPath).substr (58)) << "sox decodes the very samples written";

        const auto journal = tovel_test::read_file (dir.path() / ("lane" + std::to_string (lane) + ".tvq"));
        EXPECT_EQ (le<uint64_t> (journal, 32), frames);
        const auto records = journalRecords (journal, 56);
        // One record for each block of 480 frames: 21 for lane 1 and 24 for lane 4.
        ASSERT_EQ (records.size(), frames / 480);
        for (size_t i = 0; i < records.size(); ++i)
        {
            EXPECT_EQ (records[i].offset, 480 * i);
            EXPECT_EQ (records[i].deviceFrame, 10000 + 480 * i);
            EXPECT_EQ (records[i].position, 96000 + 480 * (int64_t) i);
            EXPECT_EQ (records[i].pass, pass);
            EXPECT_EQ (records[i].frames, 480u);
        }
    }
}

TEST (StudioTakeFaults, AFullDiskFailsTheLaneWithHeadersForWhatWasWrittenAndTheNextTakeWorks)
{
    tovel_test::TempDir dir;
    // A block of 256 frames takes 2,048 bytes of audio and 40 of journal, so 512 KiB hold at most
    // 251 blocks, far fewer than the 2,000 the loop below would send.
    SmallTmpfs disk (dir.path() / "disk", 512 * 1024);
    if (! disk.ok())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    // The engine has two lanes although the first take records only one. The take after the fault
    // uses both.
    Studio studio (2);
    ASSERT_TRUE (studio.begin (disk.path(), 1));
    uint64_t pushed = 0;
    // A little faster than real time, so the disk fills up long before the queue would.
    while (pushed < 2000 * 256 && studio.record (1, pushed, 256))
    {
        pushed += 256;
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    // Reaching the limit would mean that no block was refused, and everything below would then
    // check an ordinary take.
    ASSERT_LT (pushed, 2000u * 256u) << "the disk never filled up";
    const auto done = studio.stop();
    ASSERT_EQ (done.size(), 1u);
    const auto& c = done[0];
    // 5 is the code a lane gets here when its storage fails. A queue that overflows gives 1, as
    // the stall test below shows.
    EXPECT_EQ (c.failure, 5u);
    EXPECT_FALSE (c.complete);
    EXPECT_GT (c.writtenFrames, 0u);
    // The journal may lag behind the audio but must not name frames that the audio file does not
    // hold.
    EXPECT_LE (c.journalFrames, c.writtenFrames);

    const auto wavPath = disk.path() / "lane1.wav";
    const auto wav = tovel_test::read_file (wavPath);
    EXPECT_EQ (le<uint32_t> (wav, 46), c.writtenFrames) << "the header says what reached the disk";
    // The data size counts 8 bytes a frame, two channels of 4-byte floats.
    EXPECT_EQ (le<uint32_t> (wav, 54), 8 * c.writtenFrames);
    EXPECT_GE (wav.size(), 58 + 8 * c.writtenFrames);
    EXPECT_EQ (wav.size(), 58 + 8 * c.writtenFrames) << "the file ends at its last whole frame";
    const auto juce = readWithJuce (wavPath, 1);
    EXPECT_EQ (juce.frames, (int64_t) c.writtenFrames);
    EXPECT_TRUE (juce.signalMatches);
    EXPECT_EQ (soxi ("-s", wavPath), std::to_string (c.writtenFrames));
    const auto journal = tovel_test::read_file (disk.path() / "lane1.tvq");
    EXPECT_EQ (le<uint64_t> (journal, 32), c.journalFrames);
    const auto records = journalRecords (journal, 56);
    ASSERT_GE (records.size(), c.journalFrames / 256);
    for (size_t i = 0; i < c.journalFrames / 256; ++i)
        EXPECT_EQ (records[i].offset, 256 * i);
    // With 100 blocks journalled, for example, the file is 56 + 4,000 = 4,056 bytes long.
    EXPECT_EQ (journal.size(), 56 + 40 * (c.journalFrames / 256)) << "and the journal at its last whole record";

    EXPECT_EQ (studio.driver.owned->failure.load(), 0) << "a lane's storage is no engine failure";
    // Deleting the first take's files frees the disk. The next take writes 2 * 100 blocks of 2,088
    // bytes, 417,600 bytes, which fits in the 524,288 only after that.
    fs::remove (wavPath);
    fs::remove (disk.path() / "lane1.tvq");
    // The same session and driver are used again, so this also shows that the failed lane left
    // neither of them stuck.
    ASSERT_TRUE (studio.begin (disk.path(), 2, "next"));
    for (uint64_t frame = 0; frame < 100 * 256; frame += 256)
        for (uint64_t lane = 1; lane <= 2; ++lane)
            ASSERT_TRUE (studio.record (lane, frame, 256));
    for (const auto& next : studio.stop())
    {
        EXPECT_TRUE (next.complete);
        EXPECT_EQ (next.writtenFrames, 100u * 256u);
    }
}

/** 64 lanes over memory files whose writes stall while the gate is shut. */
struct StalledLanes
{
    // Shared with the sinks inside the writers, so the test can work the gates and read the
    // contents while the recorder owns the writers.
    std::vector<std::shared_ptr<MemoryFile>> audio;
    NativeStudioRecorder recorder;

    explicit StalledLanes (int count)
    {
        std::vector<NativeStudioRecorder::Lane> lanes;
        for (int lane = 1; lane <= count; ++lane)
        {
            audio.push_back (std::make_shared<MemoryFile>());
            lanes.push_back ({ (uint64_t) lane,
                               NativeStudioTakeWriter::create (std::make_unique<MemorySink> (audio.back()),
                                                               std::make_unique<MemorySink> (std::make_shared<MemoryFile>()),
                                                               48000, (uint64_t) lane, generation, -1, 0) });
        }
        // Shut once the headers are out: from here on every write waits.
        for (auto& f : audio)
            f->gateOpen = false;
        // The recorder starts with the gates already shut, so no audio can slip into the files
        // before the stall.
        EXPECT_TRUE (recorder.start (std::move (lanes)));
    }

    /** Blocks of 256 frames to each lane until `frames` went out or the lane refused one; the
        fewest frames any lane took. */
    uint64_t push (uint64_t frames)
    {
        const auto hook = recorder.endpoint();
        uint64_t least = frames;
        // Fills one lane completely before the next. A refusal ends that lane's run only, and the
        // others still get their blocks.
        for (uint64_t lane = 1; lane <= audio.size(); ++lane)
            for (uint64_t frame = 0; frame < frames; frame += 256)
            {
                Block b (lane, generation, pass, frame, (int64_t) frame, 256, frame);
                if (! hook.callback (hook.context, b.raw))
                {
                    // The blocks before this one were accepted, so the refused block's first frame
                    // equals the number of frames the lane took.
                    least = std::min (least, frame);
                    break;
                }
            }
        return least;
    }

    std::vector<NativeStudioRecorder::Completed> release()
    {
        // The gates open before the recorder is shut down, because the queued audio can reach the
        // files only once writes go through again.
        for (auto& f : audio)
            f->gateOpen = true;
        recorder.deactivate();
        std::vector<NativeStudioRecorder::Completed> done;
        EXPECT_TRUE (recorder.collect (done));
        return done;
    }
};

TEST (StudioTakeFaults, A64LaneTakeLosesNothingWhileTheDiskStallsForThreeAndAHalfSeconds)
{
    // The disk stalls for 3.5 s of audio: the writers are stuck while it arrives.
    StalledLanes lanes (64);
    // 3.5 s at 48 kHz are 168,000 frames, rounded down to whole blocks: 656 * 256 = 167,936.
    const uint64_t frames = 168000 / 256 * 256;
    // The push runs with the gates shut, so each lane's queue has to take the whole stall without
    // refusing a block.
    ASSERT_EQ (lanes.push (frames), frames);
    const auto done = lanes.release();
    ASSERT_EQ (done.size(), 64u);
    for (const auto& c : done)
    {
        EXPECT_TRUE (c.complete) << c.laneId;
        EXPECT_EQ (c.writtenFrames, frames);
    }
    // Every lane's counts are checked above. Comparing sample by sample is left to the first and
    // the last lane.
    for (const size_t lane : { 1, 64 })
    {
        const auto wav = lanes.audio[lane - 1]->contents();
        ASSERT_EQ (wav.size(), 58 + 8 * frames);
        for (uint64_t f = 0; f < frames; ++f)
            ASSERT_EQ (floatAt (wav, 58 + 8 * f), leftSample (lane, f)) << lane << " " << f;
    }
}

TEST (StudioTakeFaults, AStallLongerThanTheQueueOverflowsTheLaneAndStillFinalizes)
{
    StalledLanes lanes (2);
    // 6 s of audio against a queue of 5.46 s.
    const uint64_t pushed = lanes.push (288000);
    EXPECT_LT (pushed, 288000u);
    EXPECT_GE (pushed, (uint64_t) NativeStudioLaneQueue::sampleCapacity);
    const auto done = lanes.release();
    ASSERT_EQ (done.size(), 2u);
    for (const auto& c : done)
    {
        EXPECT_EQ (c.failure, 1u);
        EXPECT_FALSE (c.complete);
        // Overflow refuses new blocks but must not drop the ones already queued, so written and
        // accepted frames agree even for a failed lane.
        EXPECT_EQ (c.writtenFrames, c.acceptedFrames) << "everything accepted still reached the file";
        EXPECT_EQ (c.journalFrames, c.acceptedFrames);
    }
    EXPECT_EQ (le<uint32_t> (lanes.audio[0]->contents(), 46), done[0].writtenFrames);
}

TEST (StudioTakeFaults, AfterAKillTheFilesHoldEveryBlockTheJournalNames)
{
    tovel_test::TempDir dir;
    // The take runs in a process of its own so that it can be killed without ending the test. The
    // last argument is the number of lanes.
    tovel_test::ChildProcess program ({ TOVEL_TEST_PROGRAM_DIR "/studio_take_crash", dir.path().string(), "4" });
    const auto line = program.readLine (30s);
    ASSERT_TRUE (line.has_value()) << program.stderrText();
    ASSERT_EQ (*line, "recording");
    const auto wavOf = [&] (uint64_t lane) { return dir.path() / ("lane" + std::to_string (lane) + ".wav"); };
    // Killed once every lane's header has been brought up to date at least once, with more
    // recorded since.
    ASSERT_TRUE (tovel_test::eventually (
        [&] {
            // The 58 zero bytes appended let a file that is still empty or shorter than its header
            // read as a count of 0, which keeps the wait going, instead of reading past its end.
            for (uint64_t lane = 1; lane <= 4; ++lane)
                if (le<uint32_t> (tovel_test::read_file (wavOf (lane)) + std::string (58, '\0'), 46) == 0)
                    return false;
            return true;
        },
        10s, 20ms));
    // Audio recorded after the header rewrite is what makes the case interesting: the files then
    // probably hold more than their headers say.
    std::this_thread::sleep_for (300ms);
    // Signal 9 cannot be caught, so the program gets no chance to finish its files or bring the
    // headers up to date.
    program.kill (9);
    EXPECT_EQ (program.wait (10s), -9);

    // The program hands over 256 frames a lane about every millisecond: at most this many arrive
    // between two header rewrites, with room for a slow machine.
    constexpr uint64_t aboutASecond = 3 * 256000;
    for (uint64_t lane = 1; lane <= 4; ++lane)
    {
        SCOPED_TRACE (lane);
        const auto wavPath = wavOf (lane);
        const auto wav = tovel_test::read_file (wavPath);
        const auto journal = tovel_test::read_file (dir.path() / ("lane" + std::to_string (lane) + ".tvq"));
        // The sizes are asserted first because the reads below use fixed offsets inside the
        // headers.
        ASSERT_GE (wav.size(), 58u);
        ASSERT_GE (journal.size(), 56u);
        EXPECT_EQ (wav.substr (0, 4), "RIFF");
        EXPECT_EQ (journal.substr (0, 8), "TVQTAKE2");

        const auto records = journalRecords (journal, 56);
        ASSERT_GT (records.size(), 100u);
        uint64_t valid = 0;
        for (const auto& r : records)
        {
            // `valid` adds up the frames of the records so far, so the offsets must run 0, 256,
            // 512 without a gap or an overlap. After the loop it is the number of frames the
            // journal vouches for.
            ASSERT_EQ (r.offset, valid) << "records follow each other";
            ASSERT_EQ (r.deviceFrame, 1000 + valid);
            ASSERT_EQ (r.position, (int64_t) valid);
            ASSERT_EQ (r.frames, 256u);
            valid += r.frames;
        }
        // The audio file may be longer than this, as the kill can fall between writing a block's
        // audio and its record.
        ASSERT_GE (wav.size(), 58 + 8 * valid) << "every journalled block's audio is on disk";
        for (uint64_t f = 0; f < valid; ++f)
        {
            ASSERT_EQ (floatAt (wav, 58 + 8 * f), leftSample (lane, f)) << f;
            // The right sample follows 4 bytes after the left one, hence 62 instead of 58, and
            // holds the same value negated.
            ASSERT_EQ (floatAt (wav, 62 + 8 * f), -leftSample (lane, f)) << f;
        }

        // The headers count what was recorded up to their last rewrite, which the journal's
        // records hold too; the audio header is rewritten first.
        const uint32_t frames = le<uint32_t> (wav, 46);
        const uint64_t journalFrames = le<uint64_t> (journal, 32);
        EXPECT_GT (frames, 0u);
        EXPECT_EQ (frames % 256, 0u) << "whole blocks";
        // Checked before the subtraction below, which is unsigned: a header that ran ahead of the
        // journal would turn it into a huge number.
        EXPECT_LE (frames, valid);
        EXPECT_LE (valid - frames, aboutASecond);
        EXPECT_EQ (le<uint32_t> (wav, 54), 8 * frames);
        // A RIFF size leaves out the first 8 bytes of the file, so 58 + 8 * frames becomes 50 + 8
        // * frames.
        EXPECT_EQ (le<uint32_t> (wav, 4), 50 + 8 * frames);
        EXPECT_LE (journalFrames, frames);
        EXPECT_LE (frames - journalFrames, aboutASecond);
        const auto juce = readWithJuce (wavPath, lane);
        EXPECT_TRUE (juce.opened);
        // The reader goes by the header, so it reports the frames counted there even where the
        // file holds more audio after them.
        EXPECT_EQ (juce.frames, (int64_t) frames);
        EXPECT_TRUE (juce.signalMatches);
        EXPECT_EQ (soxi ("-s", wavPath), std::to_string (frames));
    }
}
} // namespace
