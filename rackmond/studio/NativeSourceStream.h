#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

/** A source file as the decoders read it. Only a regular file opens: the open never waits (a FIFO
    without a writer, a device or a socket is refused before a byte is read), and every read first
    looks at the loader's cancel flag, so a decoder stuck in a long file stops at its next read.
    A read that finds nothing more (the end, a cancel, a failure) moves the position far past the
    end, so that no parser can keep reading in one place. It remembers what the decoders cannot
    tell their caller: a read that failed, one that ended before the bytes asked for, and a
    cancel. Used by the source-decoding thread only. */
class NativeSourceStream final : public juce::InputStream
{
public:
    /** Null unless the path names a regular file that could be opened for reading. */
    static std::unique_ptr<NativeSourceStream> open (const juce::File& file, const std::atomic<bool>& cancel);
    ~NativeSourceStream() override;
    NativeSourceStream (const NativeSourceStream&) = delete;
    NativeSourceStream& operator= (const NativeSourceStream&) = delete;

    juce::int64 getTotalLength() override { return size; }
    bool isExhausted() override { return position >= size; }
    /** Reads nothing once the cancel flag is set or after a failed read. */
    int read (void* destination, int bytes) override;
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64 newPosition) override;

    /** A read saw the cancel flag. */
    bool cancelled() const { return sawCancel; }
    /** A read of the file failed (an I/O error, not its end). */
    bool failed() const { return readFailed; }
    /** A read since the last `clearShortRead` gave fewer bytes than asked for. */
    bool cameUpShort() const { return shortRead; }
    void clearShortRead() { shortRead = false; }

private:
    /** Beyond the end of any chunk whose 32-bit length a parser read inside the file. */
    static constexpr juce::int64 pastTheEnd = juce::int64 (1) << 33;

    NativeSourceStream (int descriptor, juce::int64 size, const std::atomic<bool>& cancel);

    int fd;
    juce::int64 size;
    juce::int64 position = 0;
    const std::atomic<bool>& cancel;
    bool sawCancel = false;
    bool readFailed = false;
    bool shortRead = false;
};
