#include "rackmond/base/HostRecordingFile.h"

namespace
{
struct FileList
{
    std::timed_mutex lock;
    HostRecordingFile* first = nullptr;
};

// Never freed: the thread that seals may still walk it while the process exits.
FileList& files()
{
    static FileList& list = *new FileList;
    return list;
}
} // namespace

HostRecordingFile::HostRecordingFile (Seal s) : seal (std::move (s))
{
    auto& list = files();
    const std::lock_guard<std::timed_mutex> hold (list.lock);
    next = list.first;
    if (next != nullptr)
        next->previous = this;
    list.first = this;
}

HostRecordingFile::~HostRecordingFile()
{
    auto& list = files();
    const std::lock_guard<std::timed_mutex> hold (list.lock);
    if (previous != nullptr)
        previous->next = next;
    else
        list.first = next;
    if (next != nullptr)
        next->previous = previous;
}

size_t HostRecordingFile::sealAll (std::chrono::steady_clock::time_point deadline)
{
    auto& list = files();
    // Kept, as every file lock taken below: no file joins or leaves the list from here on.
    if (! list.lock.try_lock_until (deadline))
        return 0;
    size_t sealed = 0;
    const auto sealOne = [&sealed] (HostRecordingFile& file) {
        file.taken = true;
        if (! file.done && file.seal)
        {
            file.seal();
            ++sealed;
        }
    };
    for (auto* file = list.first; file != nullptr; file = file->next)
        if (file->fileLock.try_lock())
            sealOne (*file);
    for (auto* file = list.first; file != nullptr; file = file->next)
        if (! file->taken && file->fileLock.try_lock_until (deadline))
            sealOne (*file);
    return sealed;
}
