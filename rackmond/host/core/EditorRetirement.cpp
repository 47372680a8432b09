/*
 * The constructor starts a chain in which a fence's callback takes the next step: release, delete,
 * finish. If no editor was released, deletion happens inside the constructor, and if none was
 * found to delete either, done() is already true on return and progressed was not called.
 */
#include "rackmond/host/core/EditorRetirement.h"

#include "rackmond/host/core/PluginEditorWindow.h"

EditorRetirement::EditorRetirement (std::vector<juce::AudioProcessor*> p, std::function<void()> then)
    : plugins (std::move (p)), progressed (std::move (then))
{
    bool released = false;
    // The call stands left of ||, so a plug-in's editor is still released after an earlier one
    // returned true.
    for (auto* plugin : plugins)
        released = PluginEditorWindow::releaseEditorOf (*plugin) || released;
    if (! released)
    {
        deleteEditors();
        return;
    }
    fence = std::make_unique<DispatchRoundFence> ([this] {
        deleteEditors();
        if (finished)
            tellProgress();
    });
}

void EditorRetirement::deleteEditors()
{
    bool deleted = false;
    for (auto* plugin : plugins)
        // The editor is the processor's own, but nobody owns it.
        if (auto* editor = plugin->getActiveEditor())
        {
            delete editor;
            deleted = true;
        }
    if (! deleted)
    {
        finished = true;
        return;
    }
    fence = std::make_unique<DispatchRoundFence> ([this] {
        finished = true;
        tellProgress();
    });
}

void EditorRetirement::tellProgress()
{
    // The owner may destroy this retirement in the call.
    const auto then = progressed;
    if (then != nullptr)
        then();
}
