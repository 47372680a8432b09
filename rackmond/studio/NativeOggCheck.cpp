#include "rackmond/studio/NativeOggCheck.h"

#include <ogg/ogg.h>

bool NativeOggCheck::intact (juce::InputStream& stream)
{
    constexpr int chunkBytes = 65536;
    ogg_sync_state sync;
    ogg_sync_init (&sync);
    stream.setPosition (0);
    bool ok = true;
    bool ended = false;
    long pages = 0, serial = 0, lastPage = 0;
    while (ok)
    {
        char* buffer = ogg_sync_buffer (&sync, chunkBytes);
        const int got = buffer != nullptr ? stream.read (buffer, chunkBytes) : -1;
        if (got <= 0)
        {
            // A read that gave nothing before the end is a cancel or a failed read.
            ok = got == 0 && stream.isExhausted();
            break;
        }
        ogg_sync_wrote (&sync, got);
        ogg_page page;
        for (int found; ok && (found = ogg_sync_pageout (&sync, &page)) != 0;)
        {
            // Negative: bytes skipped to find the next page (a bad checksum or no page at all).
            ok = found > 0;
            const long pageSerial = ogg_page_serialno (&page), number = ogg_page_pageno (&page);
            if (ok && pages > 0 && pageSerial == serial && number != lastPage + 1)
                ok = false;
            serial = pageSerial;
            lastPage = number;
            ended = ogg_page_eos (&page) != 0;
            ++pages;
        }
    }
    // Bytes left over are a page cut short.
    ok = ok && pages > 0 && ended && sync.fill == sync.returned;
    ogg_sync_clear (&sync);
    return ok;
}
