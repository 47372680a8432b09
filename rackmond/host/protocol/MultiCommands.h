#pragma once

#include "rackmond/host/device/RetiredTracks.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CommandFields;
class MasterBroadcast;
class MasterInput;
class MasterLimiter;
class MasterRecorder;
class MultiDeviceCallback;
struct ServeState;

/** The shared engine's objects that `main` builds before the reader starts and keeps alive until
    the message loop has returned. */
struct SharedEngineParts
{
    MultiDeviceCallback& callback;
    MasterInput& masterInput;
    MasterRecorder& masterRecorder;
    MasterBroadcast& masterBroadcast;
    MasterLimiter& masterLimiter;
    juce::AudioDeviceManager& deviceManager;
};

/** The shared engine's command reader: owns the map of tracks, loads and unloads them by id,
    hands track lines to `handleCommand`, sends the bare transport words to every track and runs or
    posts the engine-wide words. A track leaves only through `unloadTrack` or the quit sequence,
    which unpublish it and wait, up to 0.5 s each, for the device and the lead thread to leave it;
    the message thread then destroys it, or, when a render is still inside it (a stuck plug-in),
    keeps it retired until that render has ended, while the reader goes on. */
class MultiCommands
{
public:
    explicit MultiCommands (SharedEngineParts parts);
    ~MultiCommands();
    MultiCommands (const MultiCommands&) = delete;
    MultiCommands& operator= (const MultiCommands&) = delete;

    // ---- Reader thread ----------------------------------------------------------------------------
    /** Reads lines from the descriptor until "quit", the end of input or a read error, then runs
        the quit sequence; the message loop stops after its last task. A line longer than 16 MiB is
        discarded with one line on standard error; a studio_engine or input_monitor request among
        them is answered with its family's error. */
    void readMultiCommands (int fd);
    /** Applies one line; false for "quit". */
    bool handleLine (const std::string& line);
    /** Removes one track: unpublished, waited for (at most 0.5 s for the device and 0.5 s for the
        lead thread), then torn down and destroyed on the message thread once no render is inside it. */
    void unloadTrack (const std::string& id);
    /** Every track: unpublished and waited for as in unloadTrack; the message thread then destroys
        them as they are left and stops the message loop once all are gone. */
    void quitSequence();
    /** The whole line to every track in id order (loaded, failed or unpublished). */
    void sendToEveryTrack (const std::string& line);
    /** Ids in the map, in map order. */
    std::vector<std::string> trackIds() const;
    SharedEngineParts& parts() { return engine; }
    /** Set once the reader has posted its last task. */
    bool finished() const { return readerFinished.load(); }

private:
    void loadTrack (const std::string& id, const std::string& path);
    /** Unpublishes and marks a track removed: from here on no load task publishes it. */
    void removeTrack (ServeState& track);
    bool handleEngineWord (const std::string& word, CommandFields& fields, const std::string& line);

    // ---- Message thread ---------------------------------------------------------------------------
    /** Loads the instrument and publishes the track, unless it was removed meanwhile; replies
        "loaded <id> {...}" for a track still wanted. */
    void loadTrackOnMessageThread (ServeState& track, const juce::String& path, double rate, int block);
    void destroyTrackOnMessageThread (ServeState* track);
    void quitWithTracksOnMessageThread (const std::vector<ServeState*>& tracks, const RendererLeaveMark& mark);

    SharedEngineParts engine;
    /** Reader thread only. */
    std::map<std::string, std::unique_ptr<ServeState>> trackMap;
    // A load task's "still wanted?" check and its publish, and the reader's removal and
    // unpublish, each happen whole under this lock: a removed track is never published.
    std::mutex publishLock;
    std::set<const ServeState*> removed;
    std::atomic<bool> readerFinished { false };
    /** Message thread only. */
    RetiredTracks retiredTracks { engine.callback, [this] (ServeState* track) { destroyTrackOnMessageThread (track); } };
};
