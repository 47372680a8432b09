/*
 * Writes a recording through a plain descriptor. create() makes the file and its header, write()
 * packs samples into staging and appends them, and the header is rewritten in place. Both the
 * append offset and the header's sizes come from dataBytes, so they agree. create(), write(),
 * flush() and the destructor hold the recording's lock while they touch the file. The first
 * failure after creation goes to fail(), whose writeFailed flag stops later writes.
 */
#include "rackmond/host/core/HostWavWriter.h"

#include "rackmond/base/NativeWavHeader.h"
#include "rackmond/host/core/EngineOutput.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
constexpr int bitsPerSampleOnDisk = 24;
constexpr int bytesPerSample = bitsPerSampleOnDisk / 8;
constexpr int headerRefreshMs = 1000;
constexpr int stagingFrames = 4096;

/** 24-bit PCM with room for RF64: a recording may pass 4 GiB. */
constexpr NativeWavHeader::Format fileFormat (uint16_t channels, uint32_t rate)
{
    return { false, channels, rate, (uint16_t) bitsPerSampleOnDisk, true };
}

/** Writes count bytes at offset, continuing short writes; `written` is what reached the file. */
bool writeAt (int fd, const uint8_t* bytes, size_t count, off_t offset, size_t& written)
{
    written = 0;
    while (written < count)
    {
        const ssize_t n = ::pwrite (fd, bytes + written, count - written, offset + (off_t) written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // A pwrite that returns 0 sets no errno, yet the callers report errno, so a full disk
            // is named here.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        written += (size_t) n;
    }
    return true;
}

std::string systemError (int error)
{
    return std::string (std::strerror (error)) + " (os error " + std::to_string (error) + ")";
}
} // namespace

juce::String HostWavWriter::create (const juce::File& file, double rate, int channels,
                                    std::unique_ptr<HostWavWriter>& writer, std::shared_ptr<HostWavOutcome> outcome)
{
    writer.reset();
    const auto path = file.getFullPathName().toStdString();
    const auto refused = [&] (const std::string& sentence) {
        printStderrLine ("[rackmond] " + sentence);
        if (outcome != nullptr)
            outcome->failure = sentence;
    };
    if (outcome != nullptr)
        outcome->path = path;
    // O_EXCL refuses a path that exists, so an earlier recording is not overwritten and the unlink
    // below concerns a file made here.
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        const auto reason = systemError (errno);
        refused ("recording " + path + ": the file could not be created: " + reason + "; no file was made");
        return reason;
    }
    std::unique_ptr<HostWavWriter> made (new HostWavWriter (fd, file, rate, channels, outcome));
    // Declared after made, so on return the lock is let go before the writer can be destroyed,
    // whose destructor takes it too.
    std::unique_lock<std::timed_mutex> hold (made->recording.lock());
    if (! made->writeHeader())
    {
        // A file without its whole header is no WAV, now or once the disk has room again.
        const auto reason = systemError (errno);
        // Sets fd to -1, so the destructor returns early instead of writing a header or closing
        // the descriptor twice.
        made->abandon();
        hold.unlock();
        // A file that is already gone counts as removed.
        const bool removed = ::unlink (path.c_str()) == 0 || errno == ENOENT;
        refused ("recording " + path + ": writing the header failed: " + reason
                 + (removed ? "; no file was left" : "; the file could not be removed: " + systemError (errno)));
        return reason;
    }
    writer = std::move (made);
    return {};
}

// The base class gets a null stream because the file is written through fd alone.
HostWavWriter::HostWavWriter (int descriptor, const juce::File& f, double rate, int channels,
                              std::shared_ptr<HostWavOutcome> fileOutcome)
    : juce::AudioFormatWriter (nullptr, "WAV file", rate, (unsigned) channels, (unsigned) bitsPerSampleOnDisk),
      fd (descriptor), file (f), blockAlign (channels * bytesPerSample), outcome (std::move (fileOutcome))
{
    // Room for one round of write()'s loop: in stereo a frame is 6 bytes, so 4096 frames take
    // 24576.
    staging.malloc ((size_t) stagingFrames * (size_t) blockAlign);
    lastHeaderMs = juce::Time::getMillisecondCounter();
}

HostWavWriter::~HostWavWriter()
{
    const std::lock_guard<std::timed_mutex> hold (recording.lock());
    recording.finished();
    if (fd < 0)
        return;
    // Brings the header up to the last frame, as the timed rewrite in write() may have missed the
    // latest ones.
    if (! writeFailed && ! writeHeader())
        fail (errno);
    ::close (fd);
    if (outcome != nullptr)
        outcome->frames = framesWritten();
}

bool HostWavWriter::write (const int** samples, int numSamples)
{
    const std::lock_guard<std::timed_mutex> hold (recording.lock());
    if (writeFailed)
        return false;
    for (int done = 0; done < numSamples;)
    {
        // Blocks larger than staging go out in parts: 10000 frames become 4096, 4096 and 1808.
        const int frames = juce::jmin (stagingFrames, numSamples - done);
        uint8_t* out = staging.get();
        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < (int) numChannels; ++ch)
            {
                // JUCE hands integer formats full-scale 32-bit samples: the top three bytes are the 24 bits.
                const int value = samples[ch] != nullptr ? samples[ch][done + i] >> 8 : 0;
                // Lowest byte first, as WAV needs: 0x12345678 is shifted to 0x123456 and stored as
                // 56 34 12. A null channel is written as silence.
                out[0] = (uint8_t) value;
                out[1] = (uint8_t) (value >> 8);
                out[2] = (uint8_t) (value >> 16);
                out += bytesPerSample;
            }
        if (! writeAll (staging.get(), (size_t) frames * (size_t) blockAlign))
        {
            fail (errno);
            return false;
        }
        done += frames;
    }
    // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFF00 to
    // 0x300 is 0x400, or 1024 ms, and the header is due.
    if (juce::Time::getMillisecondCounter() - lastHeaderMs >= (juce::uint32) headerRefreshMs && ! writeHeader())
    {
        fail (errno);
        return false;
    }
    return true;
}

bool HostWavWriter::flush()
{
    const std::lock_guard<std::timed_mutex> hold (recording.lock());
    if (writeFailed)
        return false;
    if (writeHeader())
        return true;
    fail (errno);
    return false;
}

bool HostWavWriter::writeAll (const void* bytes, size_t count)
{
    size_t written = 0;
    // Samples follow the header: after 10 stereo frames dataBytes is 60, and the next block starts
    // at offset 140.
    const bool ok = writeAt (fd, static_cast<const uint8_t*> (bytes), count, (off_t) (headerBytes + dataBytes), written);
    // Counted as far as it reached the file: a failure inside the block keeps what came before.
    dataBytes += (int64_t) written;
    return ok;
}

bool HostWavWriter::writeHeader()
{
    static_assert (NativeWavHeader::size (fileFormat (1, 0)) == headerBytes, "the samples start where the header ends");
    unsigned char h[NativeWavHeader::maxBytes];
    const auto format = fileFormat ((uint16_t) numChannels, (uint32_t) juce::roundToInt (sampleRate));
    const size_t bytes = NativeWavHeader::write (format, (uint64_t) dataBytes, h);

    // Set before the write, so flush() also puts off the next timed rewrite.
    lastHeaderMs = juce::Time::getMillisecondCounter();
    size_t written = 0;
    return writeAt (fd, h, bytes, 0, written);
}

void HostWavWriter::abandon()
{
    writeFailed = true;
    ::close (fd);
    fd = -1;
}

void HostWavWriter::seal()
{
    // After fail() the file is already cut and its header rewritten, and after abandon() there is
    // no descriptor.
    if (fd < 0 || writeFailed)
        return;
    dataBytes -= dataBytes % blockAlign;
    (void) ::ftruncate (fd, (off_t) (headerBytes + dataBytes));
    (void) writeHeader();
}

void HostWavWriter::fail (int error)
{
    if (writeFailed)
        return;
    // Set before anything else, so a second call returns above: the outcome keeps the first
    // failure and onFailure runs at most once.
    writeFailed = true;
    // A block cut short leaves part of a frame: the file ends at the last whole one.
    dataBytes -= dataBytes % blockAlign;
    (void) ::ftruncate (fd, (off_t) (headerBytes + dataBytes));
    // Must follow the cut, since it counts dataBytes: 1003 bytes in stereo become 1002, which is
    // 167 frames.
    const bool headerOk = writeHeader();
    const std::string sentence = "recording " + file.getFullPathName().toStdString() + ": writing failed: "
                               + systemError (error) + "; the file keeps its first " + std::to_string (framesWritten())
                               + " frames" + (headerOk ? "" : ", but its header could not be corrected");
    printStderrLine ("[rackmond] " + sentence);
    if (outcome != nullptr)
    {
        // Filled before onFailure, which reads it. The callback runs with the recording's lock
        // held, so it must not call write() or flush() or destroy the writer.
        outcome->failure = sentence;
        outcome->frames = framesWritten();
        if (outcome->onFailure)
            outcome->onFailure (*outcome);
    }
}
