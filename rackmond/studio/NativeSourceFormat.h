#pragma once

#include <juce_core/juce_core.h>

/** Which decoder a source file needs, told by its first bytes: names are often wrong (a WAV saved
    as `.mp3`) or missing, or name a container by another of its extensions (`.oga`, `.wave`,
    `.aifc`). The name decides only for bytes that announce nothing, such as an MPEG stream that
    begins with junk before its first frame. Source-decoding thread. */
struct NativeSourceFormat
{
    enum class Kind
    {
        unknown,
        wav,
        aiff,
        flac,
        ogg,
        mpeg,
    };

    /** The kind the bytes at the stream's start announce, past any ID3v2 tags in front of them;
        `unknown` when they announce none. Moves the stream's position. */
    static Kind ofContent (juce::InputStream& stream);
    /** The kind a file name's extension names, `unknown` for any other. */
    static Kind ofName (const juce::File& file);
    /** The content's kind, or the name's when the content announces none. */
    static Kind of (juce::InputStream& stream, const juce::File& file);
};
