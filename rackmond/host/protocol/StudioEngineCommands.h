#pragma once

#include <cstdint>
#include <string>

class MultiDeviceCallback;
class MasterInput;
class MasterRecorder;
class MasterBroadcast;

/** The shared engine's `studio_engine <requestId> <action ...>` family: the host's preconditions,
    output ownership, studio take start and the source hand-off, with every other action passed to
    the native Studio engine. Message thread only, one request at a time. */

/** Handles one request (`text` is the line after the request id, its leading space kept) and
    returns the reply line "studio_engine {...}". The master objects may be null. */
std::string studioEngineReply (MultiDeviceCallback& callback, MasterInput* masterInput, MasterRecorder* masterRecorder,
                               MasterBroadcast* masterBroadcast, uint64_t requestId, const std::string& text);

/** Handles one request and prints its reply line. */
void handleStudioEngineCommand (MultiDeviceCallback& callback, MasterInput* masterInput,
                                MasterRecorder* masterRecorder, MasterBroadcast* masterBroadcast, uint64_t requestId,
                                const std::string& text);
