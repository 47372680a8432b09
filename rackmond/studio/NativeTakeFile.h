#pragma once

#include "rackmond/studio/NativeTakeSink.h"

#include <filesystem>
#include <memory>

/** A take file on a POSIX descriptor, with no buffer of its own: every write goes straight to
    the descriptor. Made on the message thread, then used by one writer thread. */
class NativeTakeFile final : public NativeTakeSink
{
public:
    /** Creates a new file (exclusive, close-on-exec, mode 0600), so an existing file is never
        opened or overwritten; null when that fails. */
    static std::unique_ptr<NativeTakeFile> create (const std::filesystem::path& path);
    /** Closes a descriptor that is still open, ignoring the result. */
    ~NativeTakeFile() override;
    NativeTakeFile (const NativeTakeFile&) = delete;
    NativeTakeFile& operator= (const NativeTakeFile&) = delete;

    // ---- Writer thread --------------------------------------------------------------------------
    /** Loops over short writes in calls of at most 65,536 bytes, repeating interrupted ones; any
        other error, or a call that writes nothing, fails at once. */
    bool write (const void* data, size_t bytes) override;
    bool rewind() override;
    /** pwrite in calls of at most 65,536 bytes, with the same rules as `write`. */
    bool writeAt (uint64_t offset, const void* data, size_t bytes) override;
    bool truncate (uint64_t bytes) override;
    /** fsync of the file, then of its folder, so the file's entry is as durable as its bytes. */
    bool flush() override;
    /** Marks the descriptor closed before closing it: a failed close is never retried (the
        descriptor may already be reused). */
    bool close() override;

private:
    NativeTakeFile (int descriptor, std::filesystem::path folder);

    int descriptor = -1;
    std::filesystem::path folder;
};
