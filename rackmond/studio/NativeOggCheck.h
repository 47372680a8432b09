#pragma once

#include <juce_core/juce_core.h>

/** Checks the pages of an Ogg stream, which JUCE's Ogg Vorbis reader does not: it takes the
    length from the last page it trusts and fills a hole left by a damaged page with silence,
    and reports success. Source-decoding thread. */
struct NativeOggCheck
{
    /** False unless every byte belongs to a page whose checksum holds, the pages of each logical
        stream follow each other without a gap, and the last page ends its stream. Reads the
        stream from its start and leaves it at its end. */
    static bool intact (juce::InputStream& stream);
};
