#pragma once

#include "rackmond/host/insert/AudioInsertChain.h"

#include <juce_core/juce_core.h>

#include <array>
#include <optional>
#include <string>

/** The worker's JSON-line protocol: one request line in, one reply line out ("insert "
    and a JSON object). A failed command's reply holds only "error"; a successful one ends
    with "latency" and "ok". Reader thread only; loading, editors and state reads are run
    on the message thread while the reader waits. */
class AudioInsertCommands
{
public:
    /** The longest request line, in bytes without its line feed. */
    static constexpr size_t maxRequestBytes = 4194304;

    explicit AudioInsertCommands (AudioInsertChain& chain);

    /** The reply line (without its line feed) to one request line; nothing for "quit". */
    std::optional<std::string> handle (const std::string& line);
    /** The reply line to a request that was longer than maxRequestBytes. */
    static std::string tooLargeReply();

private:
    juce::String run (const juce::String& cmd, const juce::var& request, juce::DynamicObject& reply);
    juce::String load (const juce::var& request);
    juce::String process (const juce::var& request, juce::DynamicObject& reply);
    juce::String editor (const juce::var& request);
    juce::String state (juce::DynamicObject& reply);

    AudioInsertChain& chain;
    // One block in and out; kept here so a request does not allocate its samples.
    std::array<float, AudioInsertChain::blockFrames> left {};
    std::array<float, AudioInsertChain::blockFrames> right {};
    juce::MemoryBlock pcmBytes;
};
