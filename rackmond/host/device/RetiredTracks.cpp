/*
 * Each unpublished track is kept with its mark and its retiring editors until the editors are done
 * and neither the device nor the lead thread can still be inside it. The 20 ms timer and the
 * editors' completion callback run the same sweep, which destroys what has left. The sweep that
 * empties the list also stops the timer and runs the waiting callback.
 */
#include "rackmond/host/device/RetiredTracks.h"

#include "rackmond/host/device/MultiDeviceCallback.h"
#include "rackmond/host/track/ServeState.h"
#include "rackmond/host/track/TrackEditors.h"

#include <algorithm>

RetiredTracks::RetiredTracks (MultiDeviceCallback& c, Destroy d) : callback (c), destroy (std::move (d)) {}

RetiredTracks::~RetiredTracks()
{
    // A track still kept here is still inside a render: it is left alone rather than destroyed.
    stopTimer();
}

bool RetiredTracks::hasLeft (const Kept& entry) const
{
    return entry.editors->done() && callback.deviceHasLeft (entry.mark)
        && callback.leadHasLeft (entry.mark, entry.track->renderer);
}

void RetiredTracks::destroyWhenLeft (ServeState* track, const RendererLeaveMark& mark)
{
    Kept entry { track, mark, retireEditorsOnMessageThread (*track, [this] { destroyThoseLeft(); }) };
    if (hasLeft (entry))
    {
        destroy (track);
        return;
    }
    kept.push_back (std::move (entry));
    startTimer (20);
}

void RetiredTracks::whenEmpty (std::function<void()> then)
{
    onEmpty = std::move (then);
    runWhenEmpty();
}

void RetiredTracks::timerCallback()
{
    destroyThoseLeft();
}

void RetiredTracks::destroyThoseLeft()
{
    // Tracks are taken out of the list before any is destroyed, so a destroy callback that calls
    // back in finds no entry for a dead track.
    std::vector<ServeState*> gone;
    kept.erase (std::remove_if (kept.begin(), kept.end(),
                                [&] (const Kept& entry)
                                {
                                    if (! hasLeft (entry))
                                        return false;
                                    gone.push_back (entry.track);
                                    return true;
                                }),
                kept.end());
    for (auto* track : gone)
        destroy (track);
    if (kept.empty())
    {
        stopTimer();
        runWhenEmpty();
    }
}

void RetiredTracks::runWhenEmpty()
{
    if (! kept.empty() || onEmpty == nullptr)
        return;
    // Moved out first, so the callback runs once and may itself set another.
    auto then = std::move (onEmpty);
    onEmpty = nullptr;
    then();
}
