#include "rackmond/host/core/PluginEditorWindow.h"

#include "rackmond/host/core/X11Support.h"

namespace
{
constexpr int offscreenPosition = -20000;
} // namespace

bool PluginEditorWindow::hasEditor (juce::AudioProcessor& processor)
{
    return processor.createEditorIfNeeded() != nullptr;
}

bool PluginEditorWindow::releaseEditorOf (juce::AudioProcessor& processor)
{
    auto* editor = processor.getActiveEditor();
    return editor != nullptr && releaseEmbeddedWindows (*editor);
}

PluginEditorWindow::PluginEditorWindow (juce::AudioProcessor& processor, bool offscreen)
    : juce::DocumentWindow (processor.getName(), juce::Colour (20, 16, 38),
                            juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton, true)
{
    setUsingNativeTitleBar (true);
    // On top from the start: changing the flag later makes a new native window, and the plug-in's
    // embedded window dies with the old one.
    setAlwaysOnTop (true);
    setResizable (true, false);
    int width = 360, height = 120;
    if (auto* editor = processor.createEditorIfNeeded())
    {
        setContentNonOwned (editor, true);
        width = editor->getWidth() < 1 ? 800 : editor->getWidth();
        height = editor->getHeight() < 1 ? 500 : editor->getHeight();
    }
    if (offscreen)
        setBounds (offscreenPosition, offscreenPosition, width, height);
    else
        centreWithSize (width, height);
    keepContentsForSnapshots();
    setVisible (true);
}

PluginEditorWindow::~PluginEditorWindow()
{
    clearContentComponent();
}

void PluginEditorWindow::parentHierarchyChanged()
{
    juce::DocumentWindow::parentHierarchyChanged();
    keepContentsForSnapshots();
}

void PluginEditorWindow::keepContentsForSnapshots()
{
    // The native window is made again when the window changes desktop flags (always on top).
    auto* peer = getPeer();
    if (peer == nullptr || peer->getNativeHandle() == redirectedWindow)
        return;
    redirectedWindow = peer->getNativeHandle();
    redirectForSnapshots (*peer);
    repaint();
}

void PluginEditorWindow::closeButtonPressed()
{
    setVisible (false);
}
