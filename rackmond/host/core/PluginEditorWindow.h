#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

/** A plug-in editor's desktop window. It shows the processor's own editor without owning it, so
    a window made again shows the same editor; the close button only hides it. A window made
    off screen (pre-warmed) sits at (-20000, -20000). Message thread only. */
class PluginEditorWindow final : public juce::DocumentWindow
{
public:
    /** True when the processor has an editor to show (it is made now if need be). A processor
        without one gets no window: an empty one would pass for its editor. */
    static bool hasEditor (juce::AudioProcessor& processor);

    /** Makes the processor's editor, when it has one, ready to be deleted: the plug-in's own
        windows inside it are let go of (releaseEmbeddedWindows). True when the editor may be
        deleted only once the tasks posted before this call have run; false when it may go at
        once (no editor, or one that never embedded a window). Its window must be gone already. */
    static bool releaseEditorOf (juce::AudioProcessor& processor);

    /** Opens a window on the processor's editor, centred, or off screen when `offscreen`. */
    PluginEditorWindow (juce::AudioProcessor& processor, bool offscreen);
    ~PluginEditorWindow() override;

    /** Hides the window; its owner destroys it. */
    void closeButtonPressed() override;

    /** True while the window is off screen (pre-warmed). */
    bool isPrewarmed() const { return getX() < -10000; }

    /** Keeps a new native window's contents for snapshots. */
    void parentHierarchyChanged() override;

private:
    void keepContentsForSnapshots();

    void* redirectedWindow = nullptr;
};
