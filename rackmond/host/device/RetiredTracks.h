#pragma once

#include "rackmond/host/core/EditorRetirement.h"
#include "rackmond/host/device/RendererLeaveMark.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <vector>

class MultiDeviceCallback;
struct ServeState;

/** Shared-engine tracks that were unpublished while a device block or a lead pass may still be
    inside them (a plug-in stuck in its render): each is kept until both have left it, and its
    editors have left the event loop (EditorRetirement), then handed to its teardown, so no
    plug-in is destroyed under a render or under a task or callback the loop still has for it, and
    no command waits for one. Message thread only. */
class RetiredTracks final : private juce::Timer
{
public:
    using Destroy = std::function<void (ServeState*)>;

    RetiredTracks (MultiDeviceCallback& callback, Destroy destroy);
    ~RetiredTracks() override;

    /** Closes the track's editor windows and retires its editors; destroys the track at once when
        that needs no wait and the device and the lead thread have left it since `mark`, else keeps
        it until all that is done. */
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
        std::unique_ptr<EditorRetirement> editors;
    };

    bool hasLeft (const Kept& entry) const;
    void timerCallback() override;
    void destroyThoseLeft();
    void runWhenEmpty();

    MultiDeviceCallback& callback;
    Destroy destroy;
    std::vector<Kept> kept;
    std::function<void()> onEmpty;
};
