/*
 * Borrows the processor's editor for as long as the window lives: the constructor attaches it,
 * closing merely hides the window with the editor still attached, and the destructor detaches it.
 */
#include "rackmond/host/AudioInsertEditorWindow.h"

AudioInsertEditorWindow::AudioInsertEditorWindow (juce::AudioProcessor& processor)
    : juce::DocumentWindow (processor.getName(), juce::Colour::fromRGB (20, 16, 38),
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true)
{
    setUsingNativeTitleBar (true);
    setResizable (true, false);

    int width = 360;
    int height = 120;
    if (auto* editor = processor.createEditorIfNeeded())
    {
        setContentNonOwned (editor, true);
        // Each side falls back on its own: an editor reporting 0 x 300 gives 800 x 300.
        width = editor->getWidth() < 1 ? 800 : editor->getWidth();
        height = editor->getHeight() < 1 ? 500 : editor->getHeight();
    }
    centreWithSize (width, height);
}

AudioInsertEditorWindow::~AudioInsertEditorWindow()
{
    clearContentComponent();
}

void AudioInsertEditorWindow::closeButtonPressed()
{
    setVisible (false);
}
