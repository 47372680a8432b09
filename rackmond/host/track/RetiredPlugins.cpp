/*
 * Delays the destruction of plug-ins until their editor retirements are done and the renderer is
 * either idle or past the recorded exit count. Retiring a batch starts a 20 ms timer; the timer
 * and the retirement callback run the same check, which ends in destroyAll. destroyAll itself
 * waits for nothing.
 */
#include "rackmond/host/track/RetiredPlugins.h"

#include "rackmond/host/track/PluginAudioCallback.h"

RetiredPlugins::RetiredPlugins (PluginAudioCallback& r) : renderer (r) {}

RetiredPlugins::~RetiredPlugins()
{
    stopTimer();
}

void RetiredPlugins::retire (std::vector<std::unique_ptr<juce::AudioPluginInstance>> plugins, uint64_t exitsSeen)
{
    std::vector<juce::AudioProcessor*> retiring;
    for (auto& p : plugins)
        if (p != nullptr)
            retiring.push_back (p.get());
    editors.push_back (std::make_unique<EditorRetirement> (std::move (retiring), [this] { destroyIfDone(); }));
    for (auto& p : plugins)
        kept.push_back (std::move (p));
    // One threshold serves everything kept: after batches retired at 10 and 14 exits, both wait
    // for exit 15 or an idle renderer.
    waitForExitsAbove = juce::jmax (waitForExitsAbove, exitsSeen);
    startTimer (20);
}

void RetiredPlugins::destroyAll()
{
    stopTimer();
    editors.clear();
    while (! kept.empty())
    {
        if (kept.back() != nullptr)
            kept.back()->releaseResources();
        destroyPlugin (kept.back());
        kept.pop_back();
    }
}

void RetiredPlugins::timerCallback()
{
    destroyIfDone();
}

void RetiredPlugins::destroyIfDone()
{
    if (kept.empty())
        return;
    for (const auto& retirement : editors)
        if (! retirement->done())
            return;
    if (renderer.inRender.load() == 0 || renderer.renderExits.load() > waitForExitsAbove)
        destroyAll();
}

void destroyPlugin (std::unique_ptr<juce::AudioPluginInstance>& plugin)
{
    if (plugin == nullptr)
        return;
    // The editor is the processor's own but nobody owns it: it must go before the processor.
    if (auto* editor = plugin->getActiveEditor())
        delete editor;
    plugin.reset();
}
