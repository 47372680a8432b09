#pragma once

#include <juce_core/juce_core.h>

/** Decodes a whole FLAC stream once to learn whether it is intact, which JUCE's FLAC reader does
    not say: that reader fills a frame that fails its CRC with silence, skips frames after lost
    sync and pads a stream that ends early, and reports success. Source-decoding thread. */
struct NativeFlacCheck
{
    /** False when the decoder reports an error, the stream ends before the frames its STREAMINFO
        declares or holds more, or the decoded audio does not match the MD5 signature it carries.
        Reads the stream from its start and leaves it at its end. */
    static bool intact (juce::InputStream& stream);
};
