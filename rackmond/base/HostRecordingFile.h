#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

/** A file (or a pair of files) that a writer records into, known to the process so that an engine
    that must end at once still leaves every recording whole: `sealAll` takes each file's lock for
    good and has its writer make the header count exactly what the file holds, cut back to whole
    frames. No thread changes the file after that; the process ends right after.

    The writer holds `lock()` around every change to its files and to the counts its seal reads,
    and marks the file `finished()` (the lock held) once the file is complete, before the writer
    goes. Made and destroyed on any thread but the audio thread; a member of its writer. */
class HostRecordingFile
{
public:
    /** Run with the lock held, at most once: the header made to match the file. */
    using Seal = std::function<void()>;

    explicit HostRecordingFile (Seal seal);
    /** Leaves the list of files; while a seal runs that never happens (the process is ending). */
    ~HostRecordingFile();
    HostRecordingFile (const HostRecordingFile&) = delete;
    HostRecordingFile& operator= (const HostRecordingFile&) = delete;

    // ---- Writer thread ----------------------------------------------------------------------------
    /** Held around every change to the file. */
    std::timed_mutex& lock() noexcept { return fileLock; }
    /** With the lock held: the file is complete, a seal leaves it alone. */
    void finished() noexcept { done = true; }

    // ---- The thread that ends the process ---------------------------------------------------------
    /** Seals every file whose lock is free, then waits until the deadline for the locks of the
        others (a write stuck on its disk); every lock taken is kept. Returns how many files were
        sealed. Nothing may be recorded afterwards: the process must end. */
    static size_t sealAll (std::chrono::steady_clock::time_point deadline);

private:
    Seal seal;
    std::timed_mutex fileLock;
    bool done = false; // under fileLock
    bool taken = false; // by sealAll, under the list's lock
    HostRecordingFile* previous = nullptr;
    HostRecordingFile* next = nullptr;
};
