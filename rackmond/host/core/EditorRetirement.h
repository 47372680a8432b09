#pragma once

#include "rackmond/host/core/DispatchRoundFence.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <vector>

/** Takes the editors of plug-ins that are about to be destroyed out of JUCE's event loop, in the
    steps that its Linux hosting needs, while the loop runs: the plug-in windows embedded in the
    editors are let go of (PluginEditorWindow::releaseEditorOf); a round of the loop later, when
    no task posted for them is left, the editors are deleted, which unregisters the plug-ins'
    descriptors from the VST3 run loop; a round after that, when no callback polled for those
    descriptors is left either, the plug-ins may be destroyed, the last of them taking the run loop
    with it. A step with nothing to do waits no round. The plug-ins' editor windows must be closed
    already, and the plug-ins must outlive the retirement or destroy it first. Message thread only. */
class EditorRetirement
{
public:
    /** Begins with the plug-ins given; `progressed` runs each time a later step is done. */
    EditorRetirement (std::vector<juce::AudioProcessor*> plugins, std::function<void()> progressed);

    /** True once the plug-ins may be destroyed. */
    bool done() const { return finished; }

private:
    void deleteEditors();
    void tellProgress();

    std::vector<juce::AudioProcessor*> plugins;
    std::function<void()> progressed;
    std::unique_ptr<DispatchRoundFence> fence;
    bool finished = false;
};
