/*
 * Answers one JSON request line with one reply line that starts with "insert". handle() checks and
 * parses the line, run() picks the command by its "cmd" text, and the command calls the chain and
 * may add fields to the reply. Building, showing and reading the chain goes through
 * onMessageThread(), which blocks until the work is done; audio and resets run on the calling
 * thread. Commands return an error text, empty on success, and handle() turns it into either an
 * error object or the fields with "ok" and the latency.
 */
#include "rackmond/host/insert/AudioInsertCommands.h"

#include "rackmond/host/core/HostSampleGuard.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <optional>

static_assert (std::endian::native == std::endian::little, "blocks travel as little-endian floats");

namespace
{
// 2048 frames * 2 channels * 4 bytes = 16384 bytes, which makes (16384 + 2) / 3 * 4 = 21848
// characters below.
constexpr size_t blockBytes = (size_t) AudioInsertChain::blockFrames * 2 * sizeof (float);
// Standard base64 of blockBytes with padding.
constexpr size_t blockBase64Chars = (blockBytes + 2) / 3 * 4;
// JUCE's JSON reader recurses once per level; a line of brackets would use up the stack.
constexpr int maxJsonDepth = 256;

std::string replyLine (const juce::var& reply)
{
    // The true asks JUCE for JSON on a single line, which a protocol of one line per reply depends
    // on.
    return "insert " + juce::JSON::toString (reply, true).toStdString();
}

juce::var errorObject (const juce::String& text)
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty ("error", text);
    return juce::var (object.release());
}

bool nestedTooDeep (const std::string& line)
{
    // Brackets inside strings do not count, and a backslash skips the next character so that an
    // escaped quote does not end the string. The text {"a":"[["} reaches depth 1. Level 256 is
    // still accepted, level 257 is not.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
        {
            if (++depth > maxJsonDepth)
                return true;
        }
        else if (c == '}' || c == ']')
            --depth;
    }
    return false;
}

bool isNumber (const juce::var& v)
{
    // A var also converts strings and booleans to a number, so the type is checked before the
    // value is used.
    return v.isInt() || v.isInt64() || v.isDouble();
}

// Runs fn on the message thread and waits: fn's error text (empty on success), or why it did not
// run. An exception thrown inside fn (a plug-in's) is thrown again here.
template <typename Fn>
juce::String onMessageThread (Fn&& fn)
{
    // Lives on the caller's stack, which works because the call below does not return before the
    // message thread is done with it.
    struct Call
    {
        std::function<juce::String()> body;
        std::optional<juce::String> result;
        std::exception_ptr failure;
    } call { std::forward<Fn> (fn), std::nullopt, nullptr };

    juce::MessageManager::getInstance()->callFunctionOnMessageThread (
        [] (void* data) -> void*
        {
            auto& c = *static_cast<Call*> (data);
            // The exception is caught here and carried over in the struct, so it does not unwind
            // through the message loop.
            try
            {
                c.result.emplace (c.body());
            }
            catch (...)
            {
                c.failure = std::current_exception();
            }
            return nullptr;
        },
        &call);
    // Tested before the result, because a body that threw has left no result either and would be
    // reported as a message thread that is not running.
    if (call.failure != nullptr)
        std::rethrow_exception (call.failure);
    if (! call.result.has_value())
        return "the message thread is not running";
    return std::move (*call.result);
}

// A position far outside any timeline would not fit the play head's sample counter.
int64_t positionSamples (const juce::var& v)
{
    const double p = std::trunc ((double) v);
    if (! std::isfinite (p))
        return 0;
    // Just under the 64-bit limit of about 9.22e18, so the cast cannot overflow: 1e300 becomes
    // 9.0e18, and -12.7 was already cut to -12.
    constexpr double limit = 9.0e18;
    return (int64_t) std::clamp (p, -limit, limit);
}
} // namespace

AudioInsertCommands::AudioInsertCommands (AudioInsertChain& c) : chain (c)
{
    pcmBytes.ensureSize (blockBytes + 4);
}

std::string AudioInsertCommands::tooLargeReply()
{
    // handle() itself answers a line over maxRequestBytes with "unknown audio insert command";
    // this reply names the size instead.
    return replyLine (errorObject ("insert request too large"));
}

std::optional<std::string> AudioInsertCommands::handle (const std::string& line)
{
    juce::var reply;
    try
    {
        juce::var request;
        juce::String cmd;
        // The order matters: the size is bounded before the text is scanned, and encoding and
        // depth are checked before JUCE's recursive parser sees it. If any test fails, cmd stays
        // empty and run() answers with its unknown command error.
        if (line.size() <= maxRequestBytes && juce::CharPointer_UTF8::isValidString (line.data(), (int) line.size())
            && ! nestedTooDeep (line)
            && juce::JSON::parse (juce::String::fromUTF8 (line.data(), (int) line.size()), request).wasOk()
            && request.isObject() && request["cmd"].isString())
            cmd = request["cmd"].toString();

        if (cmd == "quit")
            return std::nullopt;

        auto fields = std::make_unique<juce::DynamicObject>();
        // An error drops whatever the command had put in fields. The latency is read after the
        // command has run, so the reply to a load already carries the new chain's value.
        if (auto error = run (cmd, request, *fields); error.isNotEmpty())
            reply = errorObject (error);
        else
        {
            fields->setProperty ("latency", chain.latency());
            fields->setProperty ("ok", true);
            reply = juce::var (fields.release());
        }
    }
    catch (const std::exception& e)
    {
        reply = errorObject (juce::String::fromUTF8 (e.what()));
    }
    return replyLine (reply);
}

juce::String AudioInsertCommands::run (const juce::String& cmd, const juce::var& request, juce::DynamicObject& reply)
{
    if (cmd == "load")
        return load (request);
    if (cmd == "process")
        return process (request, reply);
    if (cmd == "editor")
        return editor (request);
    if (cmd == "state")
        return state (reply);
    if (cmd == "reset")
    {
        chain.reset();
        return {};
    }
    return "unknown audio insert command";
}

juce::String AudioInsertCommands::load (const juce::var& request)
{
    const auto rateValue = request["sampleRate"];
    // A missing or non-numeric rate becomes NaN, which the finite check below turns away together
    // with rates outside 8000 to 192000.
    const double rate = isNumber (rateValue) ? (double) rateValue : std::numeric_limits<double>::quiet_NaN();
    const auto* list = request["plugins"].getArray();
    if (! std::isfinite (rate) || rate < 8000.0 || rate > 192000.0 || list == nullptr || list->isEmpty()
        || list->size() > AudioInsertChain::maxPlugins)
        return "invalid insert configuration";

    std::vector<AudioInsertEntry> entries;
    for (const auto& item : *list)
    {
        AudioInsertEntry entry;
        if (item["path"].isString())
            entry.path = item["path"].toString();
        if (item["state"].isString())
            entry.state = item["state"].toString();
        entry.bypassed = (bool) item.getProperty ("bypassed", false);
        entries.push_back (std::move (entry));
    }

    // Only a configuration that passed the check may change the rate of the chain that keeps running.
    chain.setRate (rate);
    // setRate() has to come first, since the load creates and prepares the plug-ins at the stored
    // rate. The entries can be captured by reference because the call waits.
    if (auto error = onMessageThread ([&] { return chain.load (entries); }); error.isNotEmpty())
        return error;
    // Runs on this thread, and only when every entry loaded. The latencies are fetched afterwards
    // because the first blocks can change what a plug-in announces.
    chain.warmUp();
    return onMessageThread ([&] {
        chain.takeAnnouncedLatencies();
        return juce::String();
    });
}

juce::String AudioInsertCommands::process (const juce::var& request, juce::DynamicObject& reply)
{
    const auto pcm = request["pcm"];
    bool decoded = false;
    if (pcm.isString() && pcm.toString().getNumBytesAsUTF8() == blockBase64Chars)
    {
        // The inner scope ends the stream before pcmBytes is read. The length alone is not proof:
        // 21848 characters without padding would decode to 16386 bytes, so the decoded size is
        // checked too.
        juce::MemoryOutputStream bytes (pcmBytes, false);
        decoded = juce::Base64::convertFromBase64 (bytes, pcm.toString()) && bytes.getDataSize() == blockBytes;
    }
    if (! decoded)
        return "expected 2048 stereo float frames";

    // The reset and the transport values come before the block runs, so they apply to this very
    // block.
    if ((bool) request.getProperty ("reset", false))
        chain.reset();
    auto& head = chain.playHead();
    head.playing.store ((bool) request["playing"]);
    head.bpm.store ((double) request["bpm"]);
    head.position.store (positionSamples (request["position"]));

    const auto* samples = static_cast<const float*> (pcmBytes.getData());
    // Samples arrive interleaved: frame 5 is samples[10] on the left and samples[11] on the right.
    for (int n = 0; n < AudioInsertChain::blockFrames; ++n)
    {
        left[(size_t) n] = finiteOrZero (samples[2 * n]);
        right[(size_t) n] = finiteOrZero (samples[2 * n + 1]);
    }

    chain.process (left.data(), right.data());

    // The request's buffer is reused for the answer; its samples were already copied to left and
    // right.
    auto* out = static_cast<float*> (pcmBytes.getData());
    for (int n = 0; n < AudioInsertChain::blockFrames; ++n)
    {
        out[2 * n] = finiteOrZero (left[(size_t) n]);
        out[2 * n + 1] = finiteOrZero (right[(size_t) n]);
    }
    reply.setProperty ("pcm", juce::Base64::toBase64 (pcmBytes.getData(), blockBytes));
    return {};
}

juce::String AudioInsertCommands::editor (const juce::var& request)
{
    const auto indexValue = request["index"];
    const double index = isNumber (indexValue) ? (double) indexValue : -1.0;
    // A missing index is -1 and fails here, as do 1.5, NaN and infinity, so the cast below gets a
    // whole number within the chain.
    if (index != std::floor (index) || index < 0.0 || index >= (double) chain.size())
        return "invalid effect index";
    return onMessageThread ([&] { return chain.showEditor ((int) index); });
}

juce::String AudioInsertCommands::state (juce::DynamicObject& reply)
{
    juce::StringArray texts;
    if (auto error = onMessageThread ([&] {
            // Filled by reference while this thread waits, so the texts are complete, and in chain
            // order, when the list is built.
            texts = chain.states();
            return juce::String();
        });
        error.isNotEmpty())
        return error;
    juce::Array<juce::var> list;
    for (const auto& text : texts)
        list.add (text);
    reply.setProperty ("states", list);
    return {};
}
