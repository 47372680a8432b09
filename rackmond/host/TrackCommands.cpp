/*
 * Reads command lines from standard input and carries each one out for a single track.
 * handleCommand either acts at once on the reading thread or parses the arguments and posts a task
 * to the message thread, where tasks run in the order of their lines. Immediate words can
 * therefore overtake posted ones: a "gain" may take effect before an earlier "set_effects" has
 * run. "quit" or the end of input stops the loop and posts the shutdown.
 */
#include "rackmond/host/TrackCommands.h"

#include "rackmond/host/AudioDeviceCommands.h"
#include "rackmond/host/CommandFields.h"
#include "rackmond/host/EngineEntry.h"
#include "rackmond/host/EngineGlobals.h"
#include "rackmond/host/EngineOutput.h"
#include "rackmond/host/ServeState.h"
#include "rackmond/host/StageOrder.h"
#include "rackmond/host/TrackControl.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <iostream>

namespace
{
// Message-thread work: tasks run in the order posted; each works on the track it was posted for.
void post (ServeState& track, std::function<void (ServeState&)> task)
{
    // The task holds a plain pointer, so the track must outlive every task posted for it. g_state
    // is set first because some of the functions called, such as setEffectsOnMessageThread, take
    // no track.
    juce::MessageManager::callAsync ([t = &track, task = std::move (task)] {
        g_state = t;
        task (*t);
    });
}

// A change followed by the latency line, so the line always reports the changed chain.
void postThenLatency (ServeState& track, std::function<void (ServeState&)> task)
{
    post (track, std::move (task));
    post (track, [] (ServeState& t) { reportLatencyFor (&t); });
}

juce::StringArray pathList (const std::vector<std::string>& items)
{
    juce::StringArray paths;
    for (const auto& item : items)
        paths.add (juce::String::fromUTF8 (item.c_str()));
    return paths;
}

// Puts the keyword, the track's tag and the payload on one line.
void replyTagged (const ServeState& track, const char* keyword, const std::string& payload)
{
    printLine (keyword + tagSp (track) + " " + payload);
}
} // namespace

// Returns false only for "quit"; bad, unknown and ignored lines return true so that reading goes
// on. Each read from fields moves on to the next argument, and C++ does not fix the order in which
// the arguments of a call are evaluated. A command with several values therefore reads all but the
// last into locals and leaves at most one read inside the call; keep to this when adding words.
bool handleCommand (ServeState& track, const std::string& line)
{
    // juce::String writes past its buffer when made from bytes that are not UTF-8: such a line is ignored.
    if (! juce::CharPointer_UTF8::isValidString (line.c_str(), (int) line.size()))
        return true;
    CommandFields fields (line);
    const std::string word = fields.word();
    auto& renderer = track.renderer;

    // ---- Reader-thread words: at once, through atomics and the renderer's rings ---------------
    if (word == "quit")
        return false;
    if (word == "on")
    {
        // In "on 60 90", 60 must be taken as the note before 90 is read as the velocity.
        const int note = fields.int32 (0);
        trackNoteOn (track, note, fields.int32 (100));
    }
    else if (word == "off")
        trackNoteOff (track, fields.int32 (0));
    else if (word == "panic")
        trackPanic (track);
    else if (word == "sched")
    {
        const uint32_t generation = fields.uint32 (0);
        const int64_t start = fields.int64 (0);
        const int64_t end = fields.int64 (0);
        const int note = fields.int32 (0);
        const int velocity = fields.int32 (100);
        // One unreadable field drops the whole note, so it is not scheduled with a made-up time or
        // pitch.
        if (! fields.failed())
            scheduleTrackNote (track, generation, start, end, note, velocity);
    }
    else if (word == "gen")
    {
        const uint32_t generation = fields.uint32 (0);
        // Without a readable generation the line is ignored. The position is read after this
        // check, so a failure there does not stop the change.
        if (fields.failed())
            return true;
        setTrackGeneration (track, generation, fields.int64 (0));
    }
    else if (word == "transport")
        setTrackTransport (track, fields.word() == "play");
    else if (word == "bpm")
        setTrackTempo (track, fields.float64 (0.0));
    else if (word == "setpos")
        resyncTrackPosition (track, fields.float64 (0.0));
    else if (word == "sched_stats")
        replyTagged (track, "sched_stats", trackSchedStats (track));
    else if (word == "track_meters")
        replyTagged (track, "track_meters", renderer.metersJson());
    else if (word == "gain")
        setTrackGain (track, fields.float32 (1.0f));
    else if (word == "pan")
        setTrackPan (track, fields.float32 (0.0f));
    else if (word == "send_a" || word == "send_b")
        setTrackSend (track, word == "send_b", fields.float64 (0.0));
    else if (word == "monitor")
        setTrackMonitor (track, fields.int32 (1) != 0);
    else if (word == "broadcast")
    {
        const int port = fields.int32 (0);
        // Any word but "framed", or none, selects the unframed form.
        const bool framed = fields.word() == "framed";
        track.broadcastThread.applyBroadcastWord (port, framed);
    }
    else if (word == "eq_on" || word == "eq_off")
        renderer.hostEq.setEnabled (word == "eq_on");
    else if (word == "eq_bypass")
        renderer.hostEq.setBypass (fields.int32 (0) != 0);
    else if (word == "eq_band")
    {
        const int band = fields.int32 (0);
        const double frequency = fields.float64 (1000.0);
        renderer.hostEq.setBand (band, frequency, fields.float64 (0.0));
    }
    else if (word == "comp_on")
        renderer.hostComp.setEnabled (fields.int32 (1) != 0);
    else if (word == "comp_bypass")
        renderer.hostComp.setBypass (fields.int32 (0) != 0);
    else if (word == "comp_set")
    {
        // The order of these reads is the order of the values on the line; the last of the five is
        // read inside the call.
        const double threshold = fields.float64 (-18.0);
        const double ratio = fields.float64 (4.0);
        const double attack = fields.float64 (10.0);
        const double release = fields.float64 (100.0);
        renderer.hostComp.setParameters (threshold, ratio, attack, release, fields.float64 (2.0));
    }
    else if (word == "verb_on")
        renderer.hostVerb.setEnabled (fields.int32 (1) != 0);
    else if (word == "verb_bypass")
        renderer.hostVerb.setBypass (fields.int32 (0) != 0);
    else if (word == "verb_set")
    {
        const double size = fields.float64 (0.6);
        const double secondSize = fields.float64 (0.4);
        const double mix = fields.float64 (0.6);
        const double decay = fields.float64 (2.5);
        const double damping = fields.float64 (0.4);
        renderer.hostVerb.setParameters (size, secondSize, mix, decay, damping, fields.float64 (0.35));
    }
    else if (word == "nfx_order")
    {
        const int first = fields.int32 (0);
        const int second = fields.int32 (1);
        // The three positions become one code stored in a single step, so a reader gets the old
        // order or the new one, not a mixture.
        renderer.stageOrder.store (nfxOrderCode (first, second, fields.int32 (2)));
    }
    // ---- Message-thread words: posted in line order --------------------------------------------
    else if (word == "start_recording")
    {
        // The rest of the line is the path, so it may contain spaces. The task captures its own
        // copy because line may be gone or hold the next command when the task runs.
        const auto path = juce::String::fromUTF8 (fields.rest().c_str());
        post (track, [path] (ServeState& t) { t.renderer.recorder.startRecording (path); });
    }
    else if (word == "start_recording_at")
    {
        // Both times must be read before rest(), which takes everything left on the line as the
        // path.
        const long long start = fields.int64 (0);
        const long long end = fields.int64 (0);
        const auto path = juce::String::fromUTF8 (fields.rest().c_str());
        post (track, [start, end, path] (ServeState& t) { t.renderer.recorder.startRecordingAt (start, end, path); });
    }
    else if (word == "stop_recording")
        post (track, [] (ServeState& t) { t.renderer.recorder.stopRecording(); });
    else if (word == "buffer_size")
    {
        // The number is parsed here and only the device change is posted, so it follows any device
        // or recording task already waiting.
        const int frames = fields.int32 (0);
        post (track, [frames] (ServeState& t) { applyAndReportDeviceBuffer (t.deviceManager, frames); });
    }
    else if (word == "output_device")
    {
        // The name is the whole remainder, since device names can contain spaces.
        const auto name = juce::String::fromUTF8 (fields.rest().c_str());
        post (track, [name] (ServeState& t) { setOutputDeviceOnMessageThread (t.deviceManager, name); });
    }
    else if (word == "get_state")
        post (track, [] (ServeState& t) { replyTagged (t, "state", instrumentStateBase64 (t)); });
    else if (word == "set_state")
    {
        // The state is set on the message thread, so a "get_state" on a later line is answered
        // after it.
        const auto base64 = juce::String::fromUTF8 (fields.rest().c_str());
        postThenLatency (track, [base64] (ServeState& t) { setInstrumentStateBase64 (t, base64); });
    }
    else if (word == "get_effect_states")
        post (track, [] (ServeState& t) { replyTagged (t, "effect_states", effectStatesText (t)); });
    else if (word == "set_effect_states")
    {
        // The list is passed on as one piece of text; it is taken apart only when the task runs.
        const auto list = juce::String::fromUTF8 (fields.rest().c_str());
        postThenLatency (track, [list] (ServeState& t) { setEffectStatesText (t, list); });
    }
    else if (word == "set_effect")
    {
        const auto path = fields.rest();
        // No path gives an empty list, the same request as "clear_effects". A path is taken whole,
        // without the splitting "set_effects" does, so a separator inside it stays part of the
        // name.
        const auto paths = path.empty() ? juce::StringArray() : pathList ({ path });
        postThenLatency (track, [paths] (ServeState&) { setEffectsOnMessageThread (paths); });
    }
    else if (word == "set_effects")
    {
        // The split happens here on the reading thread, and the task carries the finished list.
        const auto paths = pathList (CommandFields::splitList (fields.rest()));
        postThenLatency (track, [paths] (ServeState&) { setEffectsOnMessageThread (paths); });
    }
    else if (word == "clear_effect" || word == "clear_effects")
        postThenLatency (track, [] (ServeState&) { setEffectsOnMessageThread ({}); });
    else if (word == "show_editor")
        post (track, [] (ServeState& t) { showEditorOnMessageThread (t); });
    else if (word == "hide_editor")
        post (track, [] (ServeState& t) { hideEditorOnMessageThread (t); });
    else if (word == "editor_prewarm")
        post (track, [] (ServeState& t) { prewarmEditorOnMessageThread (t); });
    else if (word == "editor_prewarm_end")
        post (track, [] (ServeState& t) { endEditorPrewarmOnMessageThread (t); });
    else if (word == "editor_snapshot")
        post (track, [] (ServeState& t) { printEditorSnapshotOnMessageThread (t); });
    else if (word == "show_effect_editor")
        post (track, [] (ServeState&) { showEffectEditorAtOnMessageThread (0); });
    else if (word == "hide_effect_editor")
        post (track, [] (ServeState& t) { hideEffectEditorOnMessageThread (t, 0); });
    else if (word == "show_effect_editor_at")
    {
        // The index is passed on as read, without a range check here; the variant without "_at"
        // uses 0.
        const int index = fields.int32 (0);
        post (track, [index] (ServeState&) { showEffectEditorAtOnMessageThread (index); });
    }
    else if (word == "hide_effect_editor_at")
    {
        // Hiding takes the track as well as the index, while showing takes the index alone and
        // depends on the track set by post.
        const int index = fields.int32 (0);
        post (track, [index] (ServeState& t) { hideEffectEditorOnMessageThread (t, index); });
    }
    // "set_bounds" and every other word: accepted, nothing done.
    return true;
}

// Blocks on standard input until it ends or "quit" arrives, so it needs a thread other than the
// message thread, which has to stay free to run the posted tasks.
void readTrackCommands (ServeState& track)
{
    std::string line;
    while (std::getline (std::cin, line))
        if (! handleCommand (track, line))
            break;
    // Posted rather than called, so the tasks already queued by earlier lines run before the
    // shutdown. The end of input leads here too, so the process also quits when the other side
    // closes the pipe.
    juce::MessageManager::callAsync ([] { quitOnMessageThread(); });
}
