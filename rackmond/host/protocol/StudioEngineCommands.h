#pragma once

#include <cstdint>
#include <string>

class MultiDeviceCallback;
class MasterInput;
class MasterRecorder;
class MasterBroadcast;

/** The shared engine's `studio_engine <requestId> <action ...>` family: the host's preconditions,
    output ownership, studio take start and the source hand-off, with every other action passed to
    the native Studio engine. Message thread only, one request at a time, answered in order. */

/** Handles one request (`text` is the line after the request id, its leading space kept) and
    returns the reply line "studio_engine {...}"; a take start waits here for its files. The
    master objects may be null. */
std::string studioEngineReply (MultiDeviceCallback& callback, MasterInput* masterInput, MasterRecorder* masterRecorder,
                               MasterBroadcast* masterBroadcast, uint64_t requestId, const std::string& text);

/** Handles one request and prints its reply line. A take start is answered once its files are
    made on the take's own thread, the message thread going on meanwhile; the family's requests
    that come after it wait until then. */
void handleStudioEngineCommand (MultiDeviceCallback& callback, MasterInput* masterInput,
                                MasterRecorder* masterRecorder, MasterBroadcast* masterBroadcast, uint64_t requestId,
                                const std::string& text);

/** Answers, in its turn, a request refused before it was read (a line too long to keep): its
    error and the status as it stands; nothing runs. */
void handleRefusedStudioEngineCommand (MultiDeviceCallback& callback, uint64_t requestId, const std::string& error);
