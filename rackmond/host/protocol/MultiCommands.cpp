/*
 * Reads command lines on the reader thread and runs the engine's side of them. `readMultiCommands`
 * passes each line to `handleLine`, which sends "t" lines to one track and looks other words up in
 * `engineWords`; a row acts at once or posts a task to the message thread. A track is created
 * here, loaded and published on the message thread, and on removal unpublished first, waited for
 * and then handed to `retiredTracks` for destruction. `removed`, guarded by `publishLock`, keeps a
 * load still in the queue from publishing a track already taken away. End of input and "quit" both
 * lead to `quitSequence`.
 */
#include "rackmond/host/protocol/MultiCommands.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/core/CommandFields.h"
#include "rackmond/host/core/EngineLineReader.h"
#include "rackmond/host/core/EngineOutput.h"
#include "rackmond/host/core/RequestRefusal.h"
#include "rackmond/host/device/AudioDeviceCommands.h"
#include "rackmond/host/device/InputMonitorCommands.h"
#include "rackmond/host/device/MultiDeviceCallback.h"
#include "rackmond/host/master/MasterBroadcast.h"
#include "rackmond/host/master/MasterInput.h"
#include "rackmond/host/master/MasterLimiter.h"
#include "rackmond/host/master/MasterRecorder.h"
#include "rackmond/host/protocol/StudioEngineCommands.h"
#include "rackmond/host/protocol/TrackCommands.h"
#include "rackmond/host/track/ServeState.h"
#include "rackmond/host/track/TrackControl.h"
#include "rackmond/studio/NativeStudioCommands.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <sstream>
#include <string_view>

namespace
{
/** How long unload and quit wait for the device, and for the lead thread, to leave a track. */
constexpr int leaveWaitMs = 500;

// The values are loaded one after another, so a device restart in between can mix old and new ones
// in a single reply.
std::string masterHelloJson (MultiDeviceCallback& callback, const MasterInput& input)
{
    HostJsonWriter w;
    w.beginObject()
        .key ("protocol").integer (1)
        .key ("nativeMaster").integer (1)
        .key ("frameVersion").integer (2)
        .key ("sampleRate").integer (callback.deviceRate.load())
        .key ("blockSize").integer (callback.deviceBlock.load())
        .key ("channels").integer (2)
        .key ("format").text ("f32le")
        .key ("deviceName").text (callback.deviceNameText().toStdString())
        .key ("deviceType").text (callback.deviceTypeText().toStdString())
        .key ("accessMode").text (callback.accessModeText().toStdString())
        .key ("fallbackLeadFrames").integer (callback.leadFrames.load())
        .key ("mixMode").integer (input.mode())
        .key ("cb").integer ((long long) callback.callbackCount.load())
        .key ("outSamples").integer ((long long) callback.outputSamples.load())
        .key ("devStopped").integer (callback.deviceStopped.load() ? 1 : 0)
        .key ("devErr").integer (callback.deviceError.load() ? 1 : 0)
        .key ("devErrGen").integer ((uint32_t) callback.deviceErrorGeneration.load())
        .key ("sessionGen").integer (input.sessionGeneration())
        .key ("transportGen").integer (input.transportGeneration())
        .endObject();
    return w.str();
}

// This is more than a read: `statsJson` of the limiter resets its output peak and minimum gain, so
// each reply covers the time since the one before.
std::string masterStatsJson (MultiDeviceCallback& callback, const MasterInput& input, MasterLimiter& limiter)
{
    HostJsonWriter w;
    w.beginObject()
        .membersOf (input.statsJson())
        .membersOf (limiter.statsJson())
        .key ("cb").integer ((long long) callback.callbackCount.load())
        .key ("devStopped").integer (callback.deviceStopped.load() ? 1 : 0)
        .key ("devErr").integer (callback.deviceError.load() ? 1 : 0)
        .key ("devRate").integer (callback.deviceRate.load())
        .key ("devBlock").integer (callback.deviceBlock.load())
        .key ("outSamples").integer ((long long) callback.outputSamples.load())
        .key ("devErrGen").integer ((uint32_t) callback.deviceErrorGeneration.load())
        .key ("accessMode").text (callback.accessModeText().toStdString())
        .key ("leadFrames").integer (callback.leadFrames.load())
        .key ("gainTarget").number (callback.gainTarget.load())
        .key ("gainNow").number (callback.gainNow.load())
        .endObject();
    return w.str();
}

/** Starts the master recording and answers "master_record_started"; a failure that ends its file
    later is told by a "master_record_failed" line the moment it happens. */
void startMasterRecording (MultiCommands& reader, const std::string& path, int64_t start, int64_t end)
{
    HostWavOutcome reply;
    reply.path = path;
    // While the native Studio engine owns the output nothing is recorded, but the "started" reply
    // still goes out with the reason in it, so the caller gets its answer either way.
    if (reader.parts().callback.studioDriver.outputOwned.load())
    {
        printStderrLine ("native Studio bounce is not connected");
        reply.failure = "native Studio bounce is not connected";
    }
    else
        reply.failure = reader.parts().masterRecorder.start (
            juce::String::fromUTF8 (path.c_str()), start, end,
            [] (const HostWavOutcome& failed) { printLine ("master_record_failed " + failed.json()); });
    printLine ("master_record_started " + reply.json());
}

// ---- Engine-wide words ---------------------------------------------------------------------------
// One row per word. Reader rows act at once through atomics; message rows post their work with
// callAsync, so it runs in line order after the load tasks posted before it.

using WordHandler = void (*) (MultiCommands& reader, CommandFields& fields, const std::string& line);

// Plain function pointers suffice because the handlers capture nothing: whatever a row needs
// reaches it through `reader`.
struct EngineWordRow
{
    std::string_view word;
    WordHandler handle;
};

// A task that cannot have a thread or a buffer is refused by its word; the engine goes on.
void postToMessageThread (const char* word, std::function<void()> task)
{
    // `word` is kept as a bare pointer until the task runs, so callers must pass a string literal
    // or other text that lives as long.
    juce::MessageManager::callAsync ([word, task = std::move (task)] { runOrRefuse (word, task); });
}

const EngineWordRow engineWords[] = {
    // Transport: "play" and "1" both leave positional master input (tracks play only on "play").
    { "transport",
      [] (MultiCommands& reader, CommandFields& fields, const std::string& line) {
          // This takes the state from `fields`, while the tracks get the untouched `line` and
          // parse it again themselves.
          const auto state = fields.word();
          if (state == "play" || state == "1")
              reader.parts().masterInput.clearPositional();
          reader.sendToEveryTrack (line);
      } },
    { "bpm", [] (MultiCommands& reader, CommandFields&, const std::string& line) { reader.sendToEveryTrack (line); } },
    { "gen", [] (MultiCommands& reader, CommandFields&, const std::string& line) { reader.sendToEveryTrack (line); } },
    { "setpos", [] (MultiCommands& reader, CommandFields&, const std::string& line) { reader.sendToEveryTrack (line); } },
    { "master_map",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          const auto word = fields.word();
          if (word == "off")
          {
              reader.parts().masterInput.clearPositional();
              return;
          }
          // The word is parsed by a reader of its own, so that `failed` speaks for this number
          // alone. An empty or unreadable offset leaves the present mapping as it is.
          CommandFields offsetField (word);
          const int64_t offset = offsetField.int64 (0);
          if (! word.empty() && ! offsetField.failed())
              reader.parts().masterInput.mapToPosition (offset);
      } },

    // Master input and gain: message thread, ignored while the native Studio engine is selected.
    { "master_input",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          const int port = fields.int32 (0);
          // The task holds a reference to the parts, not a copy, so they must outlive the tasks
          // posted here. The same goes for the other posting rows.
          auto& parts = reader.parts();
          postToMessageThread ("master_input", [&parts, port] {
              // Tested inside the task rather than on the reader thread, so a Studio selection
              // queued before this line has already taken effect.
              if (parts.callback.studioDriver.selected)
                  return;
              if (port > 0)
                  parts.masterInput.start (port);
              else
                  parts.masterInput.stop();
          });
      } },
    { "master",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          const int mode = fields.int32 (0);
          auto& parts = reader.parts();
          postToMessageThread ("master", [&parts, mode] {
              if (! parts.callback.studioDriver.selected)
                  parts.masterInput.setMode (mode);
          });
      } },
    { "master_gain",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          const double gain = fields.float64 (1.0);
          double rampMs = fields.float64 (120.0);
          // A field that cannot be read puts the ramp back to 120 ms, so a bad number never
          // reaches `setMasterGain` as a ramp time.
          if (fields.failed())
              rampMs = 120.0;
          auto& parts = reader.parts();
          postToMessageThread ("master_gain", [&parts, gain, rampMs] {
              if (! parts.callback.studioDriver.selected)
                  parts.callback.setMasterGain (gain, rampMs);
          });
      } },

    // Queries, answered by the reader.
    { "master_hello",
      [] (MultiCommands& reader, CommandFields&, const std::string&) {
          printLine ("master_hello " + masterHelloJson (reader.parts().callback, reader.parts().masterInput));
      } },
    { "master_stats",
      [] (MultiCommands& reader, CommandFields&, const std::string&) {
          auto& parts = reader.parts();
          printLine ("master_stats " + masterStatsJson (parts.callback, parts.masterInput, parts.masterLimiter));
      } },
    { "master_meters",
      [] (MultiCommands& reader, CommandFields&, const std::string&) {
          printLine ("master_meters " + reader.parts().masterLimiter.metersJson());
      } },
    // Whether the message thread still answers: "pong" comes after every task posted before it.
    { "ping",
      [] (MultiCommands&, CommandFields& fields, const std::string&) {
          const int64_t number = fields.int64 (0);
          postToMessageThread ("ping", [number] { printLine ("pong " + std::to_string (number)); });
      } },

    // Master recorder, broadcaster and limiter.
    { "master_record",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          // `rest` takes the remainder of the line, so the path may contain spaces. The two -1
          // mean no armed window: every block is recorded.
          startMasterRecording (reader, fields.rest(), -1, -1);
      } },
    { "master_record_arm",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          // Each read moves the cursor on, so the numbers must be taken in this order and before
          // the path. An end that is not after the start leaves the window open: 48000 and 0
          // record from 48000 until the stop.
          const int64_t start = fields.int64 (0);
          const int64_t end = fields.int64 (0);
          startMasterRecording (reader, fields.rest(), start, end);
      } },
    // Answered once the file is closed: whether writing stopped early, and the frames it keeps.
    { "master_record_stop",
      [] (MultiCommands& reader, CommandFields&, const std::string&) {
          // `stop` writes out what is still buffered before it returns, so the reader handles no
          // further line until the file is complete.
          printLine ("master_record_stopped " + reader.parts().masterRecorder.stop().json());
      } },
    { "master_broadcast",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          const int port = fields.int32 (0);
          // Stopping is tested before the Studio check, so a running broadcast can be ended
          // whoever owns the output.
          if (port < 1)
              reader.parts().masterBroadcast.stop();
          else if (reader.parts().callback.studioDriver.outputOwned.load())
              printStderrLine ("native Studio broadcast is not connected");
          else
              reader.parts().masterBroadcast.start (port);
      } },
    { "master_limit",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          // Missing fields take these defaults, so a bare "master_limit" sets -0.3 dB, 0.05 s and
          // mode 2. The result is not reported: a refused line leaves the old settings in force
          // without a reply.
          const double ceiling = fields.float64 (-0.3);
          const double release = fields.float64 (0.05);
          const int mode = fields.int32 (2);
          // Refuses a ceiling outside -60..0 dB and any non-finite value ("nan" is not 0 dB).
          reader.parts().masterLimiter.setSettings (ceiling, release, mode);
      } },

    // The two buses and the anchor offset.
    { "bus_verb_set",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          // Read into locals first because C++ leaves the order in which call arguments are
          // evaluated open, and each read depends on the one before it.
          const double size = fields.float64 (0.6);
          const double secondSize = fields.float64 (0.5);
          const double damping = fields.float64 (0.4);
          const double width = fields.float64 (1.0);
          reader.parts().callback.busVerb.setBusParameters (size, secondSize, damping, width);
      } },
    { "bus_delay_set",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          const double time = fields.float64 (0.28);
          const double feedback = fields.float64 (0.35);
          const double tone = fields.float64 (4000.0);
          reader.parts().callback.busDelay.setParameters (time, feedback, tone);
      } },
    { "master_offset",
      [] (MultiCommands&, CommandFields& fields, const std::string&) {
          const int64_t frames = fields.int64 (0);
          // Negative offsets become 0: -480 is stored as 0, 480 as 480.
          g_masterAnchorOffset.store (frames >= 1 ? frames : 0);
      } },

    // Device words.
    { "buffer_size",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          const int frames = fields.int32 (0);
          auto& manager = reader.parts().deviceManager;
          // Changes to the device go through the message thread, in line order with the loads and
          // other device words posted before them.
          postToMessageThread ("buffer_size", [&manager, frames] { applyAndReportDeviceBuffer (manager, frames); });
      } },
    { "output_device",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          // Taken with `rest` and not `word`, since device names often contain spaces.
          const auto name = juce::String::fromUTF8 (fields.rest().c_str());
          auto& manager = reader.parts().deviceManager;
          postToMessageThread ("output_device", [&manager, name] { setOutputDeviceOnMessageThread (manager, name); });
      } },
    { "audio_devices",
      [] (MultiCommands& reader, CommandFields&, const std::string&) {
          auto& manager = reader.parts().deviceManager;
          postToMessageThread ("audio_devices", [&manager] { listAudioDevicesJson (manager); });
      } },
    { "set_audio_device",
      [] (MultiCommands& reader, CommandFields& fields, const std::string&) {
          std::string type, name;
          // A line that does not split into type and name is ignored, with no task posted and no
          // reply.
          if (! splitDeviceTypeAndName (fields.rest(), type, name))
              return;
          auto& manager = reader.parts().deviceManager;
          postToMessageThread ("set_audio_device", [&manager, t = juce::String::fromUTF8 (type.c_str()), n = juce::String::fromUTF8 (name.c_str())] {
              setAudioDeviceTypedOnMessageThread (manager, t, n);
          });
      } },

    // The two request families: parsed here, run on the message thread, one reply each.
    { "studio_engine",
      [] (MultiCommands& reader, CommandFields&, const std::string& line) {
          // The request id is read from a stream, so the line is parsed afresh here and its first
          // word, already matched by the table, is passed over.
          std::istringstream in (line);
          std::string word;
          in >> word;
          const uint64_t requestId = readNativeStudioRequestId (in);
          std::string text;
          std::getline (in, text); // keeps its leading space
          auto& parts = reader.parts();
          postToMessageThread ("studio_engine", [&parts, requestId, text] {
              handleStudioEngineCommand (parts.callback, &parts.masterInput, &parts.masterRecorder, &parts.masterBroadcast,
                                         requestId, text);
          });
      } },
    { "input_monitor",
      [] (MultiCommands& reader, CommandFields&, const std::string& line) {
          std::istringstream in (line);
          std::string word;
          in >> word;
          // Parsed on the reader thread, so the task owns a finished request and does not depend
          // on `line`, which the next read overwrites.
          auto request = parseInputMonitorRequest (in);
          auto& parts = reader.parts();
          postToMessageThread ("input_monitor", [&parts, request = std::move (request)] {
              handleInputMonitorCommand (parts.callback, parts.deviceManager, request);
          });
      } },
};

/** A line too long to keep, of which `head` is the beginning: a request of the two families that
    answer every request still gets its one reply, with the family's error, so its caller does not
    wait for nothing. */
void answerDiscardedRequest (MultiCommands& reader, const std::string& head)
{
    // The word and the id stand at the start of a line, so the kept beginning is enough to address
    // the reply.
    std::istringstream in (head);
    std::string word;
    in >> word;
    auto& parts = reader.parts();
    if (word == "studio_engine")
    {
        const uint64_t requestId = readNativeStudioRequestId (in);
        postToMessageThread ("studio_engine", [&parts, requestId] {
            handleRefusedStudioEngineCommand (parts.callback, requestId, "native Studio request line is too long");
        });
    }
    else if (word == "input_monitor")
    {
        // The refusal travels as a request that carries its error, so it goes through the same
        // handler, and in the same order, as a good one.
        auto request = refusedInputMonitorRequest (in, "input monitor request line is too long");
        postToMessageThread ("input_monitor", [&parts, request = std::move (request)] {
            handleInputMonitorCommand (parts.callback, parts.deviceManager, request);
        });
    }
}
} // namespace

MultiCommands::MultiCommands (SharedEngineParts parts) : engine (parts) {}

MultiCommands::~MultiCommands()
{
    // Tracks leave only on the message thread; one still here was never handed over.
    jassert (trackMap.empty());
}

// ---- Reader thread --------------------------------------------------------------------------------

void MultiCommands::readMultiCommands (int fd)
{
    EngineLineReader lines (fd, EngineLineReader::serveLineBytes);
    std::string line;
    for (auto status = lines.next (line); status != EngineLineReader::Status::end; status = lines.next (line))
    {
        if (status == EngineLineReader::Status::tooLarge)
        {
            printStderrLine (EngineLineReader::discardedLineNotice (EngineLineReader::serveLineBytes));
            // For a line that was too long `line` holds just its beginning, so it is answered here
            // and never run as a command: a cut path or number could still parse.
            answerDiscardedRequest (*this, line);
        }
        else if (! handleLine (line))
            break;
    }
    // Reached both at the end of the input and after "quit", so a client that closes the pipe gets
    // the same orderly shutdown.
    quitSequence();
}

bool MultiCommands::handleLine (const std::string& line)
{
    // As for a track's lines: juce::String cannot be made safely from bytes that are not UTF-8.
    if (! juce::CharPointer_UTF8::isValidString (line.c_str(), (int) line.size()))
        return true;
    // `fields` is one cursor over the line: each `word` or `rest` goes on where the last read
    // stopped, and the engine words receive it already past their own name.
    CommandFields fields (line);
    const auto word = fields.word();
    if (word == "quit")
        return false;
    if (word == "t")
    {
        const auto id = fields.word();
        if (id.empty())
            return true;
        // "t a load /x/synth" gives the id "a" and the command "load /x/synth"; the 5 characters
        // cut off below are "load ", which leaves the path.
        const auto command = fields.rest();
        // `rfind` from position 0 tests the prefix alone. The space belongs to it: a bare "load"
        // is passed to the track as an ordinary command.
        if (command.rfind ("load ", 0) == 0)
        {
            // A track that cannot even be made is answered as a failed load, which the client awaits.
            if (const auto refused = refusalOf ("load", [&] { loadTrack (id, command.substr (5)); }))
                printLine ("loaded " + id + " " + HostJsonWriter().beginObject().key ("error").text (*refused).endObject().str());
        }
        else if (command == "unload")
            unloadTrack (id);
        else if (const auto found = trackMap.find (id); found != trackMap.end())
            handleCommand (*found->second, command);
        return true;
    }
    handleEngineWord (word, fields, line);
    return true;
}

// The table is searched in order and the first match runs; an unknown word returns false and has
// no other effect.
bool MultiCommands::handleEngineWord (const std::string& word, CommandFields& fields, const std::string& line)
{
    for (const auto& row : engineWords)
        if (row.word == word)
        {
            // Guards the part that runs on the reader thread. A task the row posts runs later,
            // outside this call, and has its own guard in `postToMessageThread`.
            runOrRefuse (row.word, [&] { row.handle (*this, fields, line); });
            return true;
        }
    return false;
}

void MultiCommands::sendToEveryTrack (const std::string& line)
{
    // The map is walked without a lock, so this must stay on the reader thread, which also adds
    // and removes the entries.
    for (auto& [id, track] : trackMap)
        handleCommand (*track, line);
}

std::vector<std::string> MultiCommands::trackIds() const
{
    std::vector<std::string> ids;
    for (const auto& entry : trackMap)
        ids.push_back (entry.first);
    return ids;
}

void MultiCommands::loadTrack (const std::string& id, const std::string& path)
{
    // Loading under an id in use replaces its track. The old entry has to go first, because
    // `emplace` leaves an existing key untouched and would drop the new track.
    unloadTrack (id);
    auto track = std::make_unique<ServeState>();
    track->tag = id;
    track->formatManager.addDefaultFormats();
    // The rate and block size are kept as they are now and travel with the task, which compares
    // them with the device's values when it runs.
    track->sampleRate = engine.callback.sampleRate.load();
    track->blockSize = engine.callback.blockSize.load();
    track->renderer.prepare (track->sampleRate, track->blockSize);
    // The map keeps ownership and the task borrows the pointer. It stays valid because a track is
    // handed over for destruction by a task posted later to the same queue.
    auto* raw = track.get();
    trackMap.emplace (id, std::move (track));
    juce::MessageManager::callAsync (
        [this, raw, path = juce::String::fromUTF8 (path.c_str()), rate = raw->sampleRate, block = raw->blockSize] {
            loadTrackOnMessageThread (*raw, path, rate, block);
        });
}

// Takes a track out of the audio path but does not destroy it: the device or lead thread may still
// be rendering it, so callers must wait or defer the deletion.
void MultiCommands::removeTrack (ServeState& track)
{
    track.latencyWatch.silence();
    // Marking and unpublishing share the lock with the check and publish in
    // `loadTrackOnMessageThread`. Either the load published first and is undone here, or it finds
    // the mark and does not publish.
    const std::lock_guard<std::mutex> hold (publishLock);
    removed.insert (&track);
    engine.callback.unpublish (&track.renderer);
}

void MultiCommands::unloadTrack (const std::string& id)
{
    const auto found = trackMap.find (id);
    if (found == trackMap.end())
        return;
    // Out of the map before the waits, so no later line can reach a track that is on its way out.
    std::unique_ptr<ServeState> track = std::move (found->second);
    trackMap.erase (found);

    removeTrack (*track);
    // Taken after the track was unpublished: a thread that has passed this mark can no longer pick
    // the track up.
    const auto mark = engine.callback.markUnpublished();
    // The lead is waited for only once the device has left, so a stuck device costs one wait of
    // 500 ms and the worst case is about two.
    if (! engine.callback.waitForDeviceToLeave (mark, leaveWaitMs)
        || ! engine.callback.waitForLeadToLeave (mark, track->renderer, leaveWaitMs))
        printStderrLine ("[rackmond] unload " + id + " timed out - a plugin is stuck in processBlock; the track goes "
                         "once its render ends");
    // `callAsync` stores a `std::function`, which must be copyable, so a `unique_ptr` cannot be
    // captured and ownership travels as a raw pointer. After a timeout the mark still keeps
    // `retiredTracks` from destroying the track too early.
    juce::MessageManager::callAsync ([this, raw = track.release(), mark] { retiredTracks.destroyWhenLeft (raw, mark); });
}

void MultiCommands::quitSequence()
{
    if (trackMap.empty())
    {
        // Set before the final task is posted, so that task already sees the reader as finished.
        readerFinished.store (true);
        // Tracks unloaded before are still being retired: the loop runs until they are gone.
        juce::MessageManager::callAsync ([this] {
            retiredTracks.whenEmpty ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        });
        return;
    }
    std::vector<ServeState*> tracks;
    // Every track is unpublished before the single mark is taken, so one wait for the device
    // covers them together.
    for (auto& entry : trackMap)
        removeTrack (*entry.second);
    const auto mark = engine.callback.markUnpublished();
    engine.callback.waitForDeviceToLeave (mark, leaveWaitMs);
    // One wait for all tracks: a lead pass stuck in one of them holds every one of them.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) leaveWaitMs;
    for (auto& entry : trackMap)
    {
        // The tracks share one budget of 500 ms: if the first takes 300, the second has 200 left,
        // and once the deadline has passed the rest are merely checked with 0. A timeout is not
        // reported, as the mark goes along with the tracks.
        const auto now = juce::Time::getMillisecondCounter();
        engine.callback.waitForLeadToLeave (mark, entry.second->renderer, now < deadline ? (int) (deadline - now) : 0);
        // Releasing leaves null pointers in the map, so nothing may use its entries between here
        // and the `clear` below.
        tracks.push_back (entry.second.release());
    }
    trackMap.clear();
    readerFinished.store (true);
    juce::MessageManager::callAsync ([this, tracks, mark] { quitWithTracksOnMessageThread (tracks, mark); });
}

// ---- Message thread -------------------------------------------------------------------------------

void MultiCommands::loadTrackOnMessageThread (ServeState& track, const juce::String& path, double rate, int block)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    {
        // An unload, reload or quit came first: nothing is loaded and nothing told.
        const std::lock_guard<std::mutex> hold (publishLock);
        if (removed.count (&track) != 0)
            return;
    }
    // A device that restarted since the track was made runs at another rate or block size.
    const double deviceRate = engine.callback.sampleRate.load();
    const int deviceBlock = engine.callback.blockSize.load();
    // Values of 0 or less mean there is no device setting to adopt, so the ones the track was made
    // with stay in force.
    if (deviceRate > 0.0 && deviceBlock > 0 && (deviceRate != rate || deviceBlock != block))
    {
        rate = deviceRate;
        block = deviceBlock;
        track.sampleRate = rate;
        track.blockSize = block;
        track.renderer.prepare (rate, block);
    }

    LoadedInfo info;
    juce::String error;
    // The slow load runs without the lock, so an unload on the reader thread need not wait for it;
    // that is why `removed` is checked again afterwards. A refusal, such as a failed allocation,
    // becomes the error text of the reply.
    if (const auto refused = refusalOf ("load", [&] { error = loadInstrumentInto (track, path, rate, block, info); }))
        error = juce::String::fromUTF8 (refused->c_str());
    const bool loaded = error.isEmpty();

    HostJsonWriter reply;
    reply.beginObject();
    {
        // The check and the publish happen under one hold of the lock. With a gap between them, a
        // removal could slip in and its track would be published after being withdrawn.
        const std::lock_guard<std::mutex> hold (publishLock);
        if (removed.count (&track) != 0)
            return; // removed while it loaded: its teardown is queued behind this task
        if (! loaded)
            reply.key ("error").text (error.toStdString());
        else if (! engine.callback.publish (&track.renderer))
            reply.key ("error").text ("track limit reached");
        else
        {
            // The watch is given the very latency that goes into the reply, so both start from the
            // same value.
            const int latency = track.renderer.chainLatency();
            track.latencyWatch.noteReported (latency);
            reply.key ("plugin_name").text (info.name.toStdString());
            reply.key ("editor_width").integer (info.editorWidth).key ("editor_height").integer (info.editorHeight);
            reply.key ("latency").integer (latency);
        }
    }
    reply.endObject();
    // Printed after the lock is released, so slow output does not hold up a removal. A track that
    // failed to load or publish stays in the map until it is unloaded or replaced.
    printLine ("loaded " + track.tag + " " + reply.str());
}

void MultiCommands::destroyTrackOnMessageThread (ServeState* track)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    teardownTrack (*track);
    {
        const std::lock_guard<std::mutex> hold (publishLock);
        // The address must leave the set before the memory is freed: a new track could be given
        // the same address and would then be taken for a removed one and never load.
        removed.erase (track);
    }
    delete track;
}

void MultiCommands::quitWithTracksOnMessageThread (const std::vector<ServeState*>& tracks,
                                                  const RendererLeaveMark& mark)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // Hands the tracks over in the reverse of the map's order. Each may have to outlast a stuck
    // render, so the destruction itself is left to `retiredTracks`.
    for (auto it = tracks.rbegin(); it != tracks.rend(); ++it)
        retiredTracks.destroyWhenLeft (*it, mark);
    // Asked for after the tracks were handed over; before that the list could be empty already and
    // the loop would stop with tracks still to destroy.
    retiredTracks.whenEmpty ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
}
