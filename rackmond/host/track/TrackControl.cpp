/*
 * Turns a track's control words into changes of its renderer. Notes and mix values are checked or
 * clamped and passed straight on. The sprint takes several steps: setTrackGeneration() notes a
 * wanted lead, the first matching scheduleTrackNote() arms it as pending frames to be rendered
 * ahead, and resyncTrackPosition() compares the position with the master time and tops the lead up
 * or snaps back. takeBackSprint() undoes the rendered part. leadRequested, leadArmed and
 * lastAnchorOffset carry the state between these calls.
 */
#include "rackmond/host/track/TrackControl.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/host/track/ServeState.h"

#include <cmath>
#include <limits>

std::atomic<int64_t> g_masterAnchorOffset { 0 };

namespace
{
// Sample positions stay within this, so sums with an anchor or a lead cannot overflow.
constexpr double positionLimit = 4.0e18;

long long framesFor (double value)
{
    return (long long) juce::jlimit (-positionLimit, positionLimit, std::floor (value + 0.5));
}

double headRate (const ServeState& track)
{
    return track.renderer.head.sampleRate.load();
}

void liveNote (ServeState& track, juce::uint8 status, int note, int velocity)
{
    // 0 means "never" to the lead thread.
    track.renderer.lead.lastLiveNoteMs.store (juce::jmax<uint32_t> (1, juce::Time::getMillisecondCounter()));
    track.renderer.pushLiveMessage (status, (juce::uint8) note, (juce::uint8) velocity);
}
} // namespace

void trackNoteOn (ServeState& track, int note, int velocity)
{
    if (note < 0 || note > 127)
        return;
    // Velocity 0 becomes 1, because MIDI receivers take a note-on with velocity 0 as a note-off.
    liveNote (track, 0x90, note, juce::jlimit (1, 127, velocity));
}

void trackNoteOff (ServeState& track, int note)
{
    if (note < 0 || note > 127)
        return;
    liveNote (track, 0x80, note, 0);
}

void trackPanic (ServeState& track)
{
    // Pushed directly and not through liveNote(), so a panic does not count as live playing for
    // the lead thread.
    for (int n = 0; n < 128; ++n)
        track.renderer.pushLiveMessage (0x80, (juce::uint8) n, 0);
}

void setTrackGain (ServeState& track, float gain)
{
    if (! std::isnan (gain))
        track.renderer.gain.store (juce::jlimit (0.0f, 1.5f, gain));
}

void setTrackPan (ServeState& track, float pan)
{
    if (! std::isnan (pan))
        track.renderer.pan.store (juce::jlimit (-1.0f, 1.0f, pan));
}

void setTrackSend (ServeState& track, bool sendB, double level)
{
    const auto value = (float) level;
    if (std::isnan (value))
        return;
    (sendB ? track.renderer.sendB : track.renderer.sendA).store (juce::jlimit (0.0f, 1.0f, value));
}

void setTrackMonitor (ServeState& track, bool on)
{
    // The exchange yields the old state, so only a change from on to off flushes; a repeated off
    // does nothing more.
    if (track.renderer.monitor.exchange (on) && ! on)
        track.renderer.broadcast.requestFlush();
}

void setTrackTransport (ServeState& track, bool play)
{
    auto& renderer = track.renderer;
    if (renderer.head.playing.exchange (play) == play)
        return;
    renderer.requestLeadReset (LeadResetCause::transportChange, renderer.head.position.load());
    if (! play)
        takeBackSprint (track);
}

void setTrackTempo (ServeState& track, double bpm)
{
    // An infinite tempo has no meaning: ignored, as NaN is.
    if (std::isfinite (bpm) && bpm > 0.0)
        track.renderer.head.bpm.store (bpm);
}

void setTrackGeneration (ServeState& track, uint32_t generation, int64_t leadMs)
{
    track.renderer.generation.store (generation);
    track.armedGeneration = generation;
    // The lead is only noted here, in frames: 250 ms at 48 kHz gives 12000. It stays in
    // leadRequested until scheduleTrackNote() arms it; -1 there means none waits.
    if (leadMs < 1)
        takeBackSprint (track);
    else
        track.leadRequested = juce::jmax (0LL, framesFor ((double) leadMs * 0.001 * headRate (track)));
}

void scheduleTrackNote (ServeState& track, uint32_t generation, int64_t start, int64_t end, int note, int velocity)
{
    if (start < 0 || note < 0 || note > 127)
        return;
    auto& renderer = track.renderer;
    // A start at the largest int64 keeps its value, since adding 1 would overflow. Otherwise start
    // 1000 with end 900 is queued to end at 1001.
    const int64_t minimumEnd = start < std::numeric_limits<int64_t>::max() ? start + 1 : start;
    renderer.scheduleNote (generation, start, juce::jmax (end, minimumEnd), note, juce::jlimit (1, 127, velocity));

    // A requested lead is armed by the first note of its generation, also one the full queue refused.
    if (track.leadRequested >= 0 && generation == track.armedGeneration && renderer.head.playing.load())
    {
        // Only the increase is sprinted: 4800 armed and 12000 requested leaves 7200 pending.
        if (track.leadArmed < track.leadRequested)
        {
            renderer.sprintPending.store (track.leadRequested - track.leadArmed);
            renderer.broadcast.requestFlush();
        }
        track.leadArmed = track.leadRequested;
        track.leadRequested = -1;
    }
}

void takeBackSprint (ServeState& track)
{
    auto& renderer = track.renderer;
    // Taken in one exchange: the device thread subtracts what it renders with a compare-and-swap
    // that never goes below 0, so nothing it does afterwards is counted twice.
    const long long pending = renderer.sprintPending.exchange (0);
    // Armed minus pending is what was rendered: 12000 armed with 2000 pending moves the position
    // back by 10000.
    if (pending < track.leadArmed)
        renderer.head.position.fetch_sub (track.leadArmed - pending);
    track.leadArmed = 0;
    track.leadRequested = -1;
}

void resyncTrackPosition (ServeState& track, double seconds)
{
    if (! std::isfinite (seconds) || seconds < 0.0)
        return;
    auto& renderer = track.renderer;
    const double rate = headRate (track);
    const long long anchor = juce::jlimit ((long long) -positionLimit, (long long) positionLimit,
                                           (long long) g_masterAnchorOffset.load());
    const long long target = framesFor (seconds * rate) - anchor;
    const long long previousAnchor = track.lastAnchorOffset;
    track.lastAnchorOffset = anchor;

    if (! renderer.head.playing.load())
    {
        renderer.head.position.store (target);
        renderer.requestLeadReset (LeadResetCause::setposWhileStopped, target);
        return;
    }
    const long long position = renderer.head.position.load();
    const long long pending = renderer.sprintPending.load();
    track.leadReal = position - target;
    const bool anchorMoved = previousAnchor >= 0 && previousAnchor != anchor;
    // The armed lead is expected, and its pending part may still be missing. Just after 12000
    // frames are armed, position equals target and drift is -12000, within the limit of 12000 +
    // 7200 at 48 kHz.
    const long long drift = position - target - track.leadArmed;
    if (anchorMoved || std::llabs (drift) > pending + (long long) std::floor (0.15 * rate))
    {
        // leadRequested is kept, so a lead still waiting can be armed by its note after the snap.
        renderer.head.position.store (target);
        track.leadArmed = 0;
        renderer.sprintPending.store (0);
        renderer.requestLeadReset (LeadResetCause::setposWhilePlaying, target);
        ++track.snaps;
        return;
    }
    if (track.leadArmed > 0)
    {
        // Lead that neither the position nor the pending frames cover. With 12000 armed, 9000
        // reached and none pending, 3000 is missing, which exceeds 1440 (0.03 s at 48 kHz) and is
        // sprinted.
        const long long shortfall = target + track.leadArmed - position - pending;
        if (shortfall > (long long) std::floor (0.03 * rate))
        {
            renderer.sprintPending.store (shortfall);
            ++track.topups;
        }
    }
}

std::string trackSchedStats (ServeState& track)
{
    HostJsonWriter w;
    w.beginObject();
    track.renderer.writeSchedStatsMembers (w);
    w.key ("leadArmed").integer (track.leadArmed).key ("leadReal").integer (track.leadReal);
    w.key ("pend").integer (track.renderer.sprintPending.load());
    w.key ("topups").integer (track.topups).key ("snaps").integer (track.snaps);
    w.endObject();
    return w.take();
}
