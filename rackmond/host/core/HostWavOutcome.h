#pragma once

#include <cstdint>
#include <functional>
#include <string>

/** What became of one recording's file, shared by the recorder and the file's writer: the writer
    fills it (a failure at once, on its thread; the frames when it is destroyed), the recorder
    reads it once the writer has gone. `onFailure`, set before the file is made, tells of a failure
    the moment it happens, on the thread that met it. */
struct HostWavOutcome
{
    std::function<void (const HostWavOutcome&)> onFailure;
    std::string path;
    /** Why the file could not be made, or why writing stopped early (with the frames it keeps);
        empty while neither happened. */
    std::string failure;
    /** Whole frames in the file. */
    int64_t frames = 0;

    /** The recorders' reply object: {"path","frames","error"}. */
    std::string json() const;
};
