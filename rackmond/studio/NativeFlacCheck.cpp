/*
 * Runs libFLAC's stream decoder over a JUCE stream and throws the audio away, keeping only
 * evidence of damage. The callbacks adapt the stream's reads, seeks and positions, and share one
 * Check record passed as client data. The verdict combines four sources: the decoder's final
 * state, the MD5 comparison, the frame count and the error flag.
 */
#include "rackmond/studio/NativeFlacCheck.h"

#include <FLAC/stream_decoder.h>

#include <cstdint>

namespace
{
// Lives on the stack of intact, which outlasts every callback because the decoder is finished and
// deleted before it returns.
struct Check
{
    juce::InputStream& stream;
    uint64_t declaredFrames = 0;
    uint64_t decodedFrames = 0;
    bool damaged = false;
};

FLAC__StreamDecoderReadStatus readBytes (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data)
{
    auto& check = *static_cast<Check*> (data);
    // The cap of 1 MiB keeps the size_t request within the int that read takes; the decoder simply
    // asks again for the rest.
    const int asked = (int) juce::jmin<size_t> (*bytes, 1 << 20);
    const int got = check.stream.read (buffer, asked);
    *bytes = (size_t) juce::jmax (0, got);
    if (got > 0)
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    // Nothing read before the end: a cancel or a failed read.
    return check.stream.isExhausted() ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                                      : FLAC__STREAM_DECODER_READ_STATUS_ABORT;
}

FLAC__StreamDecoderSeekStatus seekTo (const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data)
{
    return static_cast<Check*> (data)->stream.setPosition ((juce::int64) offset) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                                               : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
}

FLAC__StreamDecoderTellStatus tell (const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data)
{
    *offset = (FLAC__uint64) static_cast<Check*> (data)->stream.getPosition();
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus length (const FLAC__StreamDecoder*, FLAC__uint64* bytes, void* data)
{
    *bytes = (FLAC__uint64) static_cast<Check*> (data)->stream.getTotalLength();
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool atEnd (const FLAC__StreamDecoder*, void* data)
{
    return static_cast<Check*> (data)->stream.isExhausted();
}

FLAC__StreamDecoderWriteStatus countFrames (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                            const FLAC__int32* const[], void* data)
{
    // The block size counts samples per channel, the same unit as the STREAMINFO total, so the two
    // can be compared for any channel count.
    static_cast<Check*> (data)->decodedFrames += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void streamInfo (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data)
{
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO)
        static_cast<Check*> (data)->declaredFrames = metadata->data.stream_info.total_samples;
}

void decoderError (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data)
{
    // The decoder can resynchronise after an error and still reach the end normally, so the flag
    // stays set once raised.
    static_cast<Check*> (data)->damaged = true;
}
} // namespace

bool NativeFlacCheck::intact (juce::InputStream& stream)
{
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
        return false;
    Check check { stream };
    stream.setPosition (0);
    // Has to come before initialisation, as libFLAC accepts this setting only on an uninitialised
    // decoder.
    FLAC__stream_decoder_set_md5_checking (decoder, true);
    bool ok = FLAC__stream_decoder_init_stream (decoder, readBytes, seekTo, tell, length, atEnd, countFrames,
                                                streamInfo, decoderError, &check)
              == FLAC__STREAM_DECODER_INIT_STATUS_OK;
    // If initialisation failed, the short circuit skips decoding. The end-of-stream state is
    // required too, so a read that aborted does not count as a complete pass.
    ok = ok && FLAC__stream_decoder_process_until_end_of_stream (decoder)
         && FLAC__stream_decoder_get_state (decoder) == FLAC__STREAM_DECODER_END_OF_STREAM;
    // finish() is where the MD5 signature is compared; it is false only for a mismatch.
    const bool signatureMatches = FLAC__stream_decoder_finish (decoder) != 0;
    FLAC__stream_decoder_delete (decoder);
    // A STREAMINFO total of 0 means the length is unknown.
    const bool lengthMatches = check.declaredFrames == 0 || check.declaredFrames == check.decodedFrames;
    // A stream that declares 44100 frames but decodes to 40000 fails here even when nothing else
    // reported a problem.
    return ok && signatureMatches && lengthMatches && ! check.damaged;
}
