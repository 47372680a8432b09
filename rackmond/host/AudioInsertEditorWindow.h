#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

/** A desktop window showing one chain plug-in's editor. It does not own the editor: the
    processor does, so closing and re-creating the window shows the same editor again.
    Message thread only. */
class AudioInsertEditorWindow final : public juce::DocumentWindow
{
public:
    /** Builds the window centred at the editor's size (360 x 120 without one); not yet visible. */
    explicit AudioInsertEditorWindow (juce::AudioProcessor& processor);
    /** Takes the editor out of the window without deleting it. */
    ~AudioInsertEditorWindow() override;

    /** The close button only hides the window; its owner destroys it. */
    void closeButtonPressed() override;

private:
    JUCE_DECLARE_NON_COPYABLE (AudioInsertEditorWindow)
};
