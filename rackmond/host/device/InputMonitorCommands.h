#pragma once

#include "rackmond/dsp/MonitorEqSettings.h"
#include "rackmond/dsp/NativeChainSettings.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

class MultiDeviceCallback;
struct InputMonitorWord;

// The input_monitor command family: `input_monitor <action> <channel> <requestId> [fields]`.
// The reader thread parses a line into an InputMonitorRequest and posts it; the message thread
// runs it and prints exactly one reply line keyed by the request id.

/** The device channels an "open_routes" request enables. */
struct NativeInputChannels
{
    /** Input channels, strictly ascending, each 0..63. */
    std::vector<int> enabled;
    /** The output pair: an even channel and the one after it; -1 when not read. */
    int32_t outputFirst = -1;
    int32_t outputSecond = -1;
};

/** Reads count (1..64), that many input channels (0..63, strictly ascending), then the output
    pair (first even and 0..62, second = first + 1), with nothing after it; the header channel
    must be one of the inputs. False for anything else. */
bool readNativeInputChannels (std::istream& text, int32_t headerChannel, NativeInputChannels& out);

/** One input_monitor request as the reader thread parsed it (copied whole into the posted task). */
struct InputMonitorRequest
{
    /** The action word ("open", "enable", "status", ...). */
    std::string action;
    /** The action's row, found once by the reader; null for an unknown word. */
    const InputMonitorWord* word = nullptr;
    /** The header channel; -1 when absent. */
    int32_t channel = -1;
    /** Echoed as "requestId"; 0 when absent. */
    uint64_t requestId = 0;
    /** Fields of "eq" (the solo band stays -1). */
    MonitorEqSettings eq;
    /** Fields of "chain", "rack" and "tune_rack". */
    NativeChainSettings chain;
    /** The fields of chain, rack, tune_rack, eq or mix were read. */
    bool parsed = false;
    /** Fields of "mix". */
    double gain = 1.0;
    double pan = 0.0;
    double level = 1.0;
    int32_t mute = 0;
    /** Fields of "take_start" and "take_stop". */
    std::string takeId;
    /** Fields of "open_routes". */
    NativeInputChannels channels;
    /** False only for an unreadable "open_routes". */
    bool routingParsed = true;
    /** Why the request was refused before its fields were read (a line too long to keep); the
        reply then carries this error and nothing runs. */
    std::string refusal;
};

// ---- Reader thread ------------------------------------------------------------------------------
/** Parses the text after the "input_monitor" word: numbers by stream extraction, a missing field
    keeps its default, an unreadable one reads 0 and every later field keeps its default. */
InputMonitorRequest parseInputMonitorRequest (std::istream& text);
/** The header of a request that is refused unread (action, channel and request id, as far as they
    can be read), carrying the refusal's error. */
InputMonitorRequest refusedInputMonitorRequest (std::istream& header, std::string why);

// ---- Message thread -----------------------------------------------------------------------------
/** Runs the request on the monitor, the input take and the device, and returns its reply line
    ("input_monitor " and a JSON object, no newline). An open whose device does not show the
    requested channels by the time it has been set up is refused at once. */
std::string runInputMonitorCommand (MultiDeviceCallback& callback, juce::AudioDeviceManager& devices,
                                    const InputMonitorRequest& request);
/** Runs the request and prints its one reply line on standard output, in the order the requests
    came. An open whose device has not shown the requested channels yet (a JACK device shows them
    once the server's notice of them has come through the message loop) looks again on later
    passes of the loop, sets the device up again when they have not come within 0.5 s, and
    refuses after 5 s; the family's later requests wait for its reply. */
void handleInputMonitorCommand (MultiDeviceCallback& callback, juce::AudioDeviceManager& devices,
                                const InputMonitorRequest& request);
