/*
 * Hosts a row of VST3 effects and runs stereo blocks through them in place, one after the other.
 * load() takes the old plug-ins out and hands each entry to loadOne(), which finds, creates,
 * restores and prepares one plug-in and only then appends it. The vectors plugins, editors and
 * bypassed share one index, so they have to grow and empty together. The order of calls is
 * setRate(), load(), warmUp(), then process() for each block, and release() before destruction.
 * Errors travel as text, where empty means success.
 */
#include "rackmond/host/insert/AudioInsertChain.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/core/BundleLoadFailure.h"
#include "rackmond/host/core/X11Support.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <algorithm>

namespace
{
// JUCE's memory-block text is "<size>.<6 bits a character>". Its decoder trusts the size, so a
// negative or inflated one would ask for gigabytes; a size the characters cannot fill is refused.
bool decodeState (const juce::String& text, juce::MemoryBlock& bytes)
{
    const int dot = text.indexOfChar ('.');
    if (dot < 0)
        return false;
    const auto sizeText = text.substring (0, dot);
    if (! sizeText.containsOnly ("0123456789") || sizeText.length() > 10)
        return false;
    // At most ten digits always fit 64 bits, and a prefix of digits makes the dot's character
    // index its byte offset too. For "3.abcd" the dot is at 1 and the text has 6 bytes, so carried
    // is (6 - 1 - 1) * 6 / 8 = 3: a declared 3 or 4 passes, 5 is refused.
    const int64_t declared = sizeText.getLargeIntValue();
    const int64_t carried = ((int64_t) text.getNumBytesAsUTF8() - dot - 1) * 6 / 8;
    if (declared > carried + 1)
        return false;
    return bytes.fromBase64Encoding (text);
}

/** The latency a VST3 plug-in's processor reports now; -1 for another kind of plug-in. */
int announcedLatency (juce::AudioPluginInstance& plugin)
{
    struct Visitor final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override
        {
            auto* component = client.getIComponentPtr();
            Steinberg::Vst::IAudioProcessor* processor = nullptr;
            if (component == nullptr
                || component->queryInterface (Steinberg::Vst::IAudioProcessor::iid, reinterpret_cast<void**> (&processor))
                       != Steinberg::kResultOk
                || processor == nullptr)
                return;
            // queryInterface() added a reference to the processor, so it is given back once the
            // number is read.
            latency = (int) processor->getLatencySamples();
            processor->release();
        }
        int latency = -1;
    } visitor;
    plugin.getExtensions (visitor);
    return visitor.latency;
}

// Returns text itself, or fallback when text is empty. A failed creation without a message must
// still give some text, since load() takes an empty one for success.
juce::String emptyIfNone (const juce::String& text, const char* fallback)
{
    return text.isNotEmpty() ? text : juce::String (fallback);
}
} // namespace

// The room reserved here lets loadOne() append up to maxPlugins entries to each vector without
// reallocating; clear() keeps that room for later loads.
AudioInsertChain::AudioInsertChain()
    : silenceLeft ((size_t) blockFrames, 0.0f), silenceRight ((size_t) blockFrames, 0.0f)
{
    formats.addDefaultFormats();
    plugins.reserve (maxPlugins);
    editors.reserve (maxPlugins);
    bypassed.reserve (maxPlugins);
}

AudioInsertChain::~AudioInsertChain()
{
    jassert (plugins.empty() && retired.empty());
}

juce::String AudioInsertChain::load (const std::vector<AudioInsertEntry>& entries)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // JUCE's VST3 hosting frees its shared run loop with the last plug-in instance, while the
    // event round that runs this task may still hold that run loop's descriptor callbacks. So
    // the old plug-ins are destroyed only once a new instance holds the run loop, or after the
    // message loop has ended (release()).
    closeEditors();
    // Each old plug-in stops here but stays alive in retired. The moves leave null pointers
    // behind, which is why plugins is cleared straight after.
    for (auto& plugin : plugins)
    {
        plugin->releaseResources();
        retired.push_back (std::move (plugin));
    }
    plugins.clear();
    bypassed.clear();

    juce::String error;
    for (const auto& entry : entries)
        if (error = loadOne (entry); error.isNotEmpty())
            break;
    // With A and B loaded, a load of C and D where D fails keeps C and destroys B, then A. If C
    // fails already, no new instance exists, so A and B wait in retired for a later load or
    // release().
    if (! plugins.empty())
        while (! retired.empty())
            retired.pop_back();
    return error;
}

juce::String AudioInsertChain::loadOne (const AudioInsertEntry& entry)
{
    juce::OwnedArray<juce::PluginDescription> found;
    findBundleClasses (vst3, entry.path, found);
    if (found.isEmpty())
        return "VST3 plugin was not found";
    // Only the first class found in the bundle is considered, here and for the creation below.
    if (found[0]->isInstrument)
        return "This is an instrument. Drop it on a MIDI track.";

    juce::String message;
    auto plugin = formats.createPluginInstance (*found[0], workerRate, blockFrames, message);
    if (plugin == nullptr)
        return emptyIfNone (message, "creating the plugin instance failed");
    if (plugin->getTotalNumInputChannels() == 0)
        return "This plugin has no audio input. Drop it on a MIDI track.";

    auto layout = plugin->getBusesLayout();
    if (layout.inputBuses.isEmpty() || layout.outputBuses.isEmpty())
        return "The plugin has no audio input or output";
    // Counts down from the last bus and stops before bus 0: with three buses it disables 2 and 1.
    // The extra buses would add channels that process() has no buffers for.
    for (int i = layout.inputBuses.size(); --i >= 1;)
        layout.inputBuses.getReference (i) = juce::AudioChannelSet::disabled();
    for (int i = layout.outputBuses.size(); --i >= 1;)
        layout.outputBuses.getReference (i) = juce::AudioChannelSet::disabled();
    // Stereo in and out is tried first, then mono in and out on the same reduced bus list.
    layout.inputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    if (! plugin->setBusesLayout (layout))
    {
        layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
        layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
        if (! plugin->setBusesLayout (layout))
            return "The plugin needs an unsupported audio layout";
    }
    // process() hands every plug-in one or two channels; a layout that took more would overrun them.
    const int ins = plugin->getTotalNumInputChannels();
    const int outs = plugin->getTotalNumOutputChannels();
    if (ins < 1 || ins > 2 || outs < 1 || outs > 2)
        return "The plugin needs an unsupported audio layout";

    plugin->setRateAndBufferSizeDetails (workerRate, blockFrames);
    plugin->setPlayHead (&head);

    // The state goes in before prepareToPlay(), so the plug-in prepares with its restored
    // settings. A refused state returns before the plug-in joins the chain, and the unique_ptr
    // destroys it.
    if (entry.state.isNotEmpty())
    {
        juce::MemoryBlock bytes;
        if (! decodeState (entry.state, bytes))
            return "Invalid plugin state";
        plugin->setStateInformation (bytes.getData(), (int) bytes.getSize());
    }

    // The three appends stand together after the last check that can refuse the plug-in, which
    // keeps the indices in step. The null editor is a placeholder that showEditor() fills on first
    // use.
    plugin->prepareToPlay (workerRate, blockFrames);
    plugins.push_back (std::move (plugin));
    editors.push_back (nullptr);
    bypassed.push_back (entry.bypassed);
    return {};
}

juce::String AudioInsertChain::showEditor (int index)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    if (index < 0 || index >= size())
        return "invalid effect index";
    if (! x11DisplayOpen())
        return "no X display for plug-in editor windows";

    // A reference into the vector, so the window made below is stored under the plug-in's index
    // and a later call finds it again.
    auto& window = editors[(size_t) index];
    if (window == nullptr)
    {
        if (! PluginEditorWindow::hasEditor (*plugins[(size_t) index]))
            return "This plugin has no editor";
        window = std::make_unique<PluginEditorWindow> (*plugins[(size_t) index], false);
        // Each further editor opens a step lower and to the right, so none hides another.
        auto bounds = window->getBounds().translated (32 * index, 32 * index);
        // Plug-in 3 is moved 96 right and 96 down; the bounds are then pulled back into the
        // display's user area so that the steps do not push the window off it.
        if (const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (bounds))
            bounds = bounds.constrainedWithin (display->userArea);
        window->setBounds (bounds);
    }
    window->setVisible (true);
    if (window->isMinimised())
        window->setMinimised (false);
    window->toFront (true);
    return {};
}

juce::StringArray AudioInsertChain::states()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    juce::StringArray texts;
    for (auto& plugin : plugins)
    {
        juce::MemoryBlock block;
        plugin->getStateInformation (block);
        // This is the same text form decodeState() reads, so a state can be handed back in the
        // entry of a later load.
        texts.add (block.toBase64Encoding());
    }
    return texts;
}

void AudioInsertChain::takeAnnouncedLatencies()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // A result of -1 leaves JUCE's value alone. Otherwise JUCE's copy is updated, and that copy is
    // what latency() adds up.
    for (auto& plugin : plugins)
        if (const int announced = announcedLatency (*plugin); announced >= 0 && announced != plugin->getLatencySamples())
            plugin->setLatencySamples (announced);
}

void AudioInsertChain::closeEditors()
{
    // Windows go first, last one first, and only then the editors they showed. Afterwards editors
    // is empty while plugins is not, so the caller has to empty plugins next, as load() and
    // release() do.
    for (auto it = editors.rbegin(); it != editors.rend(); ++it)
        it->reset();
    editors.clear();
    // The window never owned the editor; the processor must lose it before it goes itself.
    for (auto& plugin : plugins)
        if (auto* editor = plugin->getActiveEditor())
            delete editor;
}

void AudioInsertChain::release()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    closeEditors();
    // Every plug-in is told to let go of its resources before the first one is destroyed. The
    // retired ones had that call in load(), so they are only destroyed.
    for (auto& plugin : plugins)
        plugin->releaseResources();
    while (! plugins.empty())
        plugins.pop_back();
    while (! retired.empty())
        retired.pop_back();
    bypassed.clear();
}

void AudioInsertChain::setRate (double rate)
{
    // Plug-ins already loaded stay prepared at their old rate until the next load; the play head
    // reports the new one at once.
    workerRate = rate;
    head.sampleRate.store (rate);
}

void AudioInsertChain::warmUp()
{
    for (auto& plugin : plugins)
    {
        float* channels[] = { silenceLeft.data(), silenceRight.data() };
        // loadOne() admits only one or two channels each way, so the two silence buffers are
        // enough.
        const int count = std::max (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
        for (int i = 0; i < 4; ++i)
        {
            // Processing works in place and leaves the plug-in's output in these buffers, so each
            // of the four rounds needs fresh zeros.
            std::fill (silenceLeft.begin(), silenceLeft.end(), 0.0f);
            std::fill (silenceRight.begin(), silenceRight.end(), 0.0f);
            juce::AudioBuffer<float> buffer (channels, count, blockFrames);
            noMidi.clear();
            plugin->processBlock (buffer, noMidi);
        }
        plugin->reset();
    }
}

void AudioInsertChain::process (float* left, float* right)
{
    for (size_t i = 0; i < plugins.size(); ++i)
    {
        if (bypassed[i])
            continue;
        auto& plugin = *plugins[i];
        // A plug-in may write MIDI into the buffer it is given; clearing it keeps that from
        // reaching the next one.
        noMidi.clear();
        if (plugin.getTotalNumInputChannels() == 1)
        {
            // The mid replaces the left channel, the plug-in works on that alone, and the result
            // is copied to the right. Left 0.8 and right 0.4 go in as 0.6, and the plug-ins after
            // it get two equal channels.
            for (int n = 0; n < blockFrames; ++n)
                left[n] = (left[n] + right[n]) * 0.5f;
            float* channels[] = { left };
            juce::AudioBuffer<float> buffer (channels, 1, blockFrames);
            plugin.processBlock (buffer, noMidi);
            std::copy (left, left + blockFrames, right);
        }
        else
        {
            float* channels[] = { left, right };
            juce::AudioBuffer<float> buffer (channels, 2, blockFrames);
            plugin.processBlock (buffer, noMidi);
        }
    }
}

void AudioInsertChain::reset()
{
    for (auto& plugin : plugins)
        plugin->reset();
}

int AudioInsertChain::latency() const
{
    // The plug-ins run in series, so their delays add up; process() skips the bypassed ones, so
    // they add none. Latencies of 64, 512 (bypassed) and 128 give 192.
    int sum = 0;
    for (size_t i = 0; i < plugins.size(); ++i)
        if (! bypassed[i])
            sum += plugins[i]->getLatencySamples();
    return sum;
}
