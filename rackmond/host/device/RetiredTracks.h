#pragma once

#include "rackmond/host/device/RendererLeaveMark.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <vector>

class MultiDeviceCallback;
struct ServeState;

/** Shared-engine tracks that were unpublished while a device block or a lead pass may still be
    inside them (a plug-in stuck in its render): each is kept until both have left it, then handed
    to its teardown, so no plug-in is destroyed under a render and no command waits for one.
    Message thread only. */
class RetiredTracks final : private juce::Timer
{
public:
    using Destroy = std::function<void (ServeState*)>;

    RetiredTracks (MultiDeviceCallback& callback, Destroy destroy);
    ~RetiredTracks() override;

    /** Destroys the track at once when the device and the lead thread have left it since `mark`,
        else keeps it until they have. */
    void destroyWhenLeft (ServeState* track, const RendererLeaveMark& mark);
    /** Runs `then` once no track is kept (at once when none is). */
    void whenEmpty (std::function<void()> then);
    /** Tracks being kept. */
    size_t count() const { return kept.size(); }

private:
    struct Kept
    {
        ServeState* track;
        RendererLeaveMark mark;
    };

    bool hasLeft (const Kept& entry) const;
    void timerCallback() override;
    void runWhenEmpty();

    MultiDeviceCallback& callback;
    Destroy destroy;
    std::vector<Kept> kept;
    std::function<void()> onEmpty;
};
