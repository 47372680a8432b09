/*
 * Asks a hosted VST3 plug-in for its latency through a visitor that reaches its audio processor
 * interface, and falls back to JUCE's figure when the visitor gets no answer.
 */
#include "rackmond/host/track/PluginLatency.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#pragma GCC diagnostic pop

#include <algorithm>

int reportedLatencyOf (juce::AudioPluginInstance& plugin)
{
    struct Asker final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override
        {
            auto* component = client.getIComponentPtr();
            if (component == nullptr)
                return;
            Steinberg::Vst::IAudioProcessor* processor = nullptr;
            if (component->queryInterface (Steinberg::Vst::IAudioProcessor::iid, (void**) &processor)
                    != Steinberg::kResultOk
                || processor == nullptr)
                return;
            latency = std::max (0, (int) processor->getLatencySamples());
            // A successful queryInterface adds a reference, which has to be given back here.
            processor->release();
        }
        // Stays -1 until the plug-in answers, so a reported latency of 0 still counts as an
        // answer.
        int latency = -1;
    } asker;
    plugin.getExtensions (asker);
    return asker.latency >= 0 ? asker.latency : plugin.getLatencySamples();
}
