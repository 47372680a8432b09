/*
 * Turns text lines from standard input into changes and queries of one track. readTrackCommands
 * loops over the lines and hands each one it keeps to handleCommand, which takes the first word,
 * looks it up in trackWords and calls that row's handler with the fields that follow. A handler
 * acts at once on the reader thread or copies its arguments into a task queued for the message
 * thread. Queued tasks keep their order, but a later reader word can take effect before an earlier
 * queued one. Both threads work on the same ServeState, which has to outlive the queued tasks.
 */
#include "rackmond/host/protocol/TrackCommands.h"

#include "rackmond/host/core/CommandFields.h"
#include "rackmond/host/core/EngineLineReader.h"
#include "rackmond/host/core/EngineOutput.h"
#include "rackmond/host/core/RequestRefusal.h"
#include "rackmond/host/device/AudioDeviceCommands.h"
#include "rackmond/host/stages/StageOrder.h"
#include "rackmond/host/track/ServeState.h"
#include "rackmond/host/track/TrackControl.h"
#include "rackmond/host/track/TrackEditors.h"

#include <juce_events/juce_events.h>

#include <cstring>
#include <functional>
#include <string_view>
#include <unistd.h>

namespace
{
// Message-thread work: tasks run in the order posted; each works on the track it was posted for.
// A task that cannot have a thread or a buffer is refused by its word; the engine goes on.
void post (ServeState& track, const char* word, std::function<void (ServeState&)> task)
{
    // The task keeps only the track's address and the word's pointer, so the track must outlive
    // the queued tasks and `word` must be a string literal or live as long. The refusal guard sits
    // inside the queued lambda because the guard in handleCommand has returned by the time the
    // task runs.
    juce::MessageManager::callAsync ([t = &track, word, task = std::move (task)] {
        runOrRefuse (word, [&] { task (*t); });
    });
}

// A change of the chain followed by the latency line, so the line always reports the new chain. A
// state word's line waits for the plug-ins to have run a block with the state instead (below).
void postThenLatency (ServeState& track, const char* word, std::function<void (ServeState&)> task)
{
    post (track, word, std::move (task));
    // A second task of its own, not a call at the end of the first: the latency line is queued
    // whatever becomes of the change, so a refused change is still followed by the latency as it
    // stands.
    post (track, word, [] (ServeState& t) { reportLatencyFor (&t); });
}

juce::StringArray pathList (const std::vector<std::string>& items)
{
    juce::StringArray paths;
    for (const auto& item : items)
        paths.add (juce::String::fromUTF8 (item.c_str()));
    return paths;
}

// Puts the tag straight after the keyword, so a tag has to bring its own leading space; the space
// before the payload is added here.
void replyTagged (const ServeState& track, const char* keyword, const std::string& payload)
{
    // One string sized for the line and its newline: a statistics reply is near a kilobyte.
    const std::string tag = tagSp (track);
    std::string line;
    // For "state" with a 4-byte tag and a 1000-byte payload this reserves 5 + 4 + 1 + 1000 + 1 =
    // 1011 bytes, so the appends do not reallocate.
    line.reserve (std::strlen (keyword) + tag.size() + 1 + payload.size() + 1);
    line.append (keyword).append (tag).append (1, ' ').append (payload);
    printOwnedLine (std::move (line));
}

/** Starts the track's recording and answers "recording_started"; a failure that ends its file
    later is told by a "recording_failed" line the moment it happens. */
void startRecordingAndReply (ServeState& track, bool windowed, long long start, long long end, const juce::String& path)
{
    // Holds its own copy of the tag because it can be called long after this function has
    // returned.
    auto report = [tag = tagSp (track)] (const HostWavOutcome& failed) { printLine ("recording_failed" + tag + " " + failed.json()); };
    auto& recorder = track.renderer.recorder;
    const bool started = windowed ? recorder.startRecordingAt (start, end, path, std::move (report))
                                  : recorder.startRecording (path, std::move (report));
    // The reply's keyword is the same for success and failure. The failure field is filled here
    // only after a failed start, so a client has to read the JSON to know whether recording runs.
    HostWavOutcome reply;
    reply.path = path.toStdString();
    if (! started)
        reply.failure = recorder.startFailure();
    replyTagged (track, "recording_started", reply.json());
}

// ---- Track words ----------------------------------------------------------------------------------
// One row per word. Reader rows act at once, through atomics and the renderer's rings; message rows
// post their work, so it runs in line order.

using TrackWordHandler = void (*) (ServeState& track, CommandFields& fields);

// The handler is a plain function pointer, so a row's lambda cannot capture anything: the track
// and the fields come through its two arguments. `word` views a string literal and owns no memory.
struct TrackWordRow
{
    std::string_view word;
    TrackWordHandler handle;
};

// Searched from the top, and the first row with the word wins, so a repeated word further down
// would never run. Where a handler reads several fields, the earlier ones go into locals: C++
// leaves the order in which arguments are evaluated open, and two reads inside one call could swap
// their values.
const TrackWordRow trackWords[] = {
    // Notes and the timeline: reader thread.
    { "on",
      [] (ServeState& track, CommandFields& fields) {
          const int note = fields.int32 (0);
          trackNoteOn (track, note, fields.int32 (100));
      } },
    { "off", [] (ServeState& track, CommandFields& fields) { trackNoteOff (track, fields.int32 (0)); } },
    { "panic", [] (ServeState& track, CommandFields&) { trackPanic (track); } },
    { "sched",
      [] (ServeState& track, CommandFields& fields) {
          const uint32_t generation = fields.uint32 (0);
          const int64_t start = fields.int64 (0);
          const int64_t end = fields.int64 (0);
          const int note = fields.int32 (0);
          const int velocity = fields.int32 (100);
          // One check after the last read stands for the five fields: a line with a bad number
          // schedules nothing, rather than a note at a wrong time.
          if (! fields.failed())
              scheduleTrackNote (track, generation, start, end, note, velocity);
      } },
    { "gen",
      [] (ServeState& track, CommandFields& fields) {
          const uint32_t generation = fields.uint32 (0);
          // The generation is checked before the next field is read, so an unreadable one leaves
          // the track's current generation alone. The number after it is not part of this check.
          if (fields.failed())
              return;
          setTrackGeneration (track, generation, fields.int64 (0));
      } },
    { "transport", [] (ServeState& track, CommandFields& fields) { setTrackTransport (track, fields.word() == "play"); } },
    { "bpm", [] (ServeState& track, CommandFields& fields) { setTrackTempo (track, fields.float64 (0.0)); } },
    { "setpos", [] (ServeState& track, CommandFields& fields) { resyncTrackPosition (track, fields.float64 (0.0)); } },

    // Queries answered by the reader.
    { "sched_stats", [] (ServeState& track, CommandFields&) { replyTagged (track, "sched_stats", trackSchedStats (track)); } },
    { "track_meters", [] (ServeState& track, CommandFields&) { replyTagged (track, "track_meters", track.renderer.metersJson()); } },

    // Mix, broadcast and the native effects: reader thread.
    { "gain", [] (ServeState& track, CommandFields& fields) { setTrackGain (track, fields.float32 (1.0f)); } },
    { "pan", [] (ServeState& track, CommandFields& fields) { setTrackPan (track, fields.float32 (0.0f)); } },
    { "send_a", [] (ServeState& track, CommandFields& fields) { setTrackSend (track, false, fields.float64 (0.0)); } },
    { "send_b", [] (ServeState& track, CommandFields& fields) { setTrackSend (track, true, fields.float64 (0.0)); } },
    { "monitor", [] (ServeState& track, CommandFields& fields) { setTrackMonitor (track, fields.int32 (1) != 0); } },
    { "broadcast",
      [] (ServeState& track, CommandFields& fields) {
          const int port = fields.int32 (0);
          // Another word, or none, means unframed.
          const bool framed = fields.word() == "framed";
          track.broadcastThread.applyBroadcastWord (port, framed);
      } },
    { "eq_on", [] (ServeState& track, CommandFields&) { track.renderer.hostEq.setEnabled (true); } },
    { "eq_off", [] (ServeState& track, CommandFields&) { track.renderer.hostEq.setEnabled (false); } },
    { "eq_bypass", [] (ServeState& track, CommandFields& fields) { track.renderer.hostEq.setBypass (fields.int32 (0) != 0); } },
    { "eq_band",
      [] (ServeState& track, CommandFields& fields) {
          const int band = fields.int32 (0);
          const double frequency = fields.float64 (1000.0);
          track.renderer.hostEq.setBand (band, frequency, fields.float64 (0.0));
      } },
    { "comp_on", [] (ServeState& track, CommandFields& fields) { track.renderer.hostComp.setEnabled (fields.int32 (1) != 0); } },
    { "comp_bypass", [] (ServeState& track, CommandFields& fields) { track.renderer.hostComp.setBypass (fields.int32 (0) != 0); } },
    { "comp_set",
      [] (ServeState& track, CommandFields& fields) {
          const double threshold = fields.float64 (-18.0);
          const double ratio = fields.float64 (4.0);
          const double attack = fields.float64 (10.0);
          const double release = fields.float64 (100.0);
          track.renderer.hostComp.setParameters (threshold, ratio, attack, release, fields.float64 (2.0));
      } },
    { "verb_on", [] (ServeState& track, CommandFields& fields) { track.renderer.hostVerb.setEnabled (fields.int32 (1) != 0); } },
    { "verb_bypass", [] (ServeState& track, CommandFields& fields) { track.renderer.hostVerb.setBypass (fields.int32 (0) != 0); } },
    { "verb_set",
      [] (ServeState& track, CommandFields& fields) {
          const double size = fields.float64 (0.6);
          const double secondSize = fields.float64 (0.4);
          const double mix = fields.float64 (0.6);
          const double decay = fields.float64 (2.5);
          const double damping = fields.float64 (0.4);
          track.renderer.hostVerb.setParameters (size, secondSize, mix, decay, damping, fields.float64 (0.35));
      } },
    { "nfx_order",
      [] (ServeState& track, CommandFields& fields) {
          const int first = fields.int32 (0);
          const int second = fields.int32 (1);
          // The three numbers are folded into one code and published by a single store, so the
          // audio thread cannot pick up half of the old order and half of the new.
          track.renderer.stageOrder.store (nfxOrderCode (first, second, fields.int32 (2)));
      } },

    // Recording and the device: message thread.
    { "start_recording",
      [] (ServeState& track, CommandFields& fields) {
          // The path is everything left on the line, so it may contain spaces. It is copied here,
          // since `fields` belongs to handleCommand's call and is gone when the task runs.
          const auto path = juce::String::fromUTF8 (fields.rest().c_str());
          // The two -1 only fill the window's places; with `windowed` false they are not used.
          post (track, "start_recording", [path] (ServeState& t) { startRecordingAndReply (t, false, -1, -1, path); });
      } },
    { "start_recording_at",
      [] (ServeState& track, CommandFields& fields) {
          const long long start = fields.int64 (0);
          const long long end = fields.int64 (0);
          const auto path = juce::String::fromUTF8 (fields.rest().c_str());
          post (track, "start_recording_at", [start, end, path] (ServeState& t) { startRecordingAndReply (t, true, start, end, path); });
      } },
    // Answered once the file is closed: whether writing stopped early, and the frames it keeps.
    { "stop_recording",
      [] (ServeState& track, CommandFields&) {
          post (track, "stop_recording", [] (ServeState& t) { replyTagged (t, "recording_stopped", t.renderer.recorder.stopRecording().json()); });
      } },
    { "buffer_size",
      [] (ServeState& track, CommandFields& fields) {
          const int frames = fields.int32 (0);
          post (track, "buffer_size", [frames] (ServeState& t) { applyAndReportDeviceBuffer (t.deviceManager, frames); });
      } },
    { "output_device",
      [] (ServeState& track, CommandFields& fields) {
          const auto name = juce::String::fromUTF8 (fields.rest().c_str());
          post (track, "output_device", [name] (ServeState& t) { setOutputDeviceOnMessageThread (t.deviceManager, name); });
      } },

    // Instrument and effect states and the effect chain: message thread.
    { "get_state",
      [] (ServeState& track, CommandFields&) {
          // Goes through the queue although it only asks, so a state set by an earlier line is in
          // place before it is read.
          post (track, "get_state", [] (ServeState& t) { replyTagged (t, "state", instrumentStateBase64 (t)); });
      } },
    { "set_state",
      [] (ServeState& track, CommandFields& fields) {
          const auto base64 = juce::String::fromUTF8 (fields.rest().c_str());
          post (track, "set_state", [base64] (ServeState& t) {
              setInstrumentStateBase64 (t, base64);
              // In the same task and after the state is set, so an exception thrown by the setting
              // skips the latency request, unlike the separate task of postThenLatency.
              t.latencyWatch.printLatencyOnceSettled();
          });
      } },
    { "get_effect_states",
      [] (ServeState& track, CommandFields&) {
          post (track, "get_effect_states", [] (ServeState& t) { replyTagged (t, "effect_states", effectStatesText (t)); });
      } },
    { "set_effect_states",
      [] (ServeState& track, CommandFields& fields) {
          const auto list = juce::String::fromUTF8 (fields.rest().c_str());
          post (track, "set_effect_states", [list] (ServeState& t) {
              setEffectStatesText (t, list);
              t.latencyWatch.printLatencyOnceSettled();
          });
      } },
    { "set_effect",
      [] (ServeState& track, CommandFields& fields) {
          const auto path = fields.rest();
          // An empty path must become an empty list, the same one clear_effect passes; pathList
          // would make it a list of one empty path.
          const auto paths = path.empty() ? juce::StringArray() : pathList ({ path });
          postThenLatency (track, "set_effect", [paths] (ServeState& t) { setEffectsOnMessageThread (t, paths); });
      } },
    { "set_effects",
      [] (ServeState& track, CommandFields& fields) {
          const auto paths = pathList (CommandFields::splitList (fields.rest()));
          postThenLatency (track, "set_effects", [paths] (ServeState& t) { setEffectsOnMessageThread (t, paths); });
      } },
    { "clear_effect",
      [] (ServeState& track, CommandFields&) { postThenLatency (track, "clear_effect", [] (ServeState& t) { setEffectsOnMessageThread (t, {}); }); } },
    { "clear_effects",
      [] (ServeState& track, CommandFields&) { postThenLatency (track, "clear_effects", [] (ServeState& t) { setEffectsOnMessageThread (t, {}); }); } },

    // Editors: message thread.
    { "show_editor", [] (ServeState& track, CommandFields&) { post (track, "show_editor", [] (ServeState& t) { showEditorOnMessageThread (t); }); } },
    { "hide_editor", [] (ServeState& track, CommandFields&) { post (track, "hide_editor", [] (ServeState& t) { hideEditorOnMessageThread (t); }); } },
    { "editor_prewarm",
      [] (ServeState& track, CommandFields&) { post (track, "editor_prewarm", [] (ServeState& t) { prewarmEditorOnMessageThread (t); }); } },
    { "editor_prewarm_end",
      [] (ServeState& track, CommandFields&) { post (track, "editor_prewarm_end", [] (ServeState& t) { endEditorPrewarmOnMessageThread (t); }); } },
    { "editor_snapshot",
      [] (ServeState& track, CommandFields&) { post (track, "editor_snapshot", [] (ServeState& t) { printEditorSnapshotOnMessageThread (t); }); } },
    { "show_effect_editor",
      [] (ServeState& track, CommandFields&) { post (track, "show_effect_editor", [] (ServeState& t) { showEffectEditorAtOnMessageThread (t, 0); }); } },
    { "hide_effect_editor",
      [] (ServeState& track, CommandFields&) { post (track, "hide_effect_editor", [] (ServeState& t) { hideEffectEditorOnMessageThread (t, 0); }); } },
    { "show_effect_editor_at",
      [] (ServeState& track, CommandFields& fields) {
          const int index = fields.int32 (0);
          post (track, "show_effect_editor_at", [index] (ServeState& t) { showEffectEditorAtOnMessageThread (t, index); });
      } },
    { "hide_effect_editor_at",
      [] (ServeState& track, CommandFields& fields) {
          const int index = fields.int32 (0);
          post (track, "hide_effect_editor_at", [index] (ServeState& t) { hideEffectEditorOnMessageThread (t, index); });
      } },
};
} // namespace

// Gives true for a line that is malformed, refused or unknown as well, because false ends the
// reader's loop. The cast of the size to int holds for lines from readTrackCommands, which are at
// most 16 MiB (16777216 bytes).
bool handleCommand (ServeState& track, const std::string& line)
{
    // juce::String writes past its buffer when made from bytes that are not UTF-8: such a line is ignored.
    if (! juce::CharPointer_UTF8::isValidString (line.c_str(), (int) line.size()))
        return true;
    CommandFields fields (line);
    const std::string word = fields.word();
    // Tested before the table, and it ends reading at once: tasks already queued are not waited
    // for here.
    if (word == "quit")
        return false;
    for (const auto& row : trackWords)
        if (row.word == word)
        {
            // Guards what happens on the reader thread, including the copying of arguments and the
            // queuing itself; a queued task has its own guard in post.
            runOrRefuse (row.word, [&] { row.handle (track, fields); });
            break;
        }
    // "set_bounds" and every other word: accepted, nothing done.
    return true;
}

// Blocks on standard input, so it needs a thread other than the message thread, which has to run
// the queued tasks meanwhile.
void readTrackCommands (ServeState& track)
{
    EngineLineReader lines (STDIN_FILENO, EngineLineReader::serveLineBytes);
    std::string line;
    for (auto status = lines.next (line); status != EngineLineReader::Status::end; status = lines.next (line))
    {
        // A discarded line does not reach handleCommand, so nothing in it can run or end the loop.
        if (status == EngineLineReader::Status::tooLarge)
            printStderrLine (EngineLineReader::discardedLineNotice (EngineLineReader::serveLineBytes));
        else if (! handleCommand (track, line))
            break;
    }
}
