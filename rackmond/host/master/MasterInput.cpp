/*
 * Receives a positioned stereo stream on one thread and mixes it into device blocks on another.
 * The receiver's parser calls back into storeFrames, storeSilence and sessionStarted, which fill
 * the FIFO and publish how far it has been written; mixInto takes one snapshot of that pair per
 * block and works out from it which stream positions are ready. It then either plays them in
 * arrival order behind a lead or picks them by track position. Other threads never touch the
 * FIFO's read side: they ask for a reset, which the device thread carries out at its next block in
 * a mode other than 0.
 */
#include "rackmond/host/master/MasterInput.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/base/NativeThreadCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <pthread.h>

namespace
{
// Stream and track positions come from outside: arithmetic on them wraps instead of overflowing.
int64_t wrapAdd (int64_t a, int64_t b)
{
    return (int64_t) ((uint64_t) a + (uint64_t) b);
}
} // namespace

MasterInput::MasterInput() = default;

MasterInput::~MasterInput()
{
    stop();
}

void MasterInput::start (int port)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    stop();
    if (! storeReady.load (std::memory_order_acquire))
    {
        // The device thread reads the store only after seeing storeReady (release/acquire).
        store.assign (2 * (size_t) fifoFrames, 0.0f);
        storeReady.store (true, std::memory_order_release);
    }
    // The largest count lies past whatever has been written, so applyReset drops all that is ready
    // when it runs, unless a new session has put its own mark in place by then.
    requestReset (UINT64_MAX);
    stopRequested.store (false);
    // Set before the thread starts, so a receiver that ends at once leaves the final false in
    // place.
    receiving.store (true, std::memory_order_release);
    try
    {
        receiver = std::thread ([this, port] { receiverLoop (port); });
    }
    catch (...)
    {
        receiving.store (false, std::memory_order_release);
        throw;
    }
}

void MasterInput::stop()
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    stopRequested.store (true);
    // The flag goes first: a receiver woken by the shutdown then finds it set and leaves its loop,
    // and the join below does not have to wait for the read's time-out.
    connection.shutdown();
    if (receiver.joinable())
        receiver.join();
    receiving.store (false, std::memory_order_release);
}

void MasterInput::prepare (double sampleRate)
{
    NATIVE_ASSERT_MESSAGE_THREAD();
    // Rounded to whole frames: 48000 Hz gives a lead of 960, 44100 Hz gives 882.
    leadFrames.store ((int) (0.02 * sampleRate + 0.5), std::memory_order_relaxed);
    // The per-frame factor of a fade with a 0.5 ms time constant: at 48000 Hz that is 24 frames,
    // so exp(-1/24), about 0.959. The lower bound of 1 keeps a zero rate from dividing by zero.
    concealDecay.store ((float) std::exp (-1.0 / (0.0005 * std::max (sampleRate, 1.0))), std::memory_order_relaxed);
}

void MasterInput::setMode (int requested)
{
    const uint32_t m = requested >= 0 && requested <= 2 ? (uint32_t) requested : 0;
    const uint32_t old = mixMode.exchange (m);
    // Modes 1 and 2 both consume the FIFO, so a change between them plays on undisturbed. Mode 0
    // leaves it unread, and what piled up there must not be heard when mixing resumes.
    if ((old == 0) != (m == 0))
    {
        primed.store (false);
        requestReset (UINT64_MAX);
    }
}

void MasterInput::mapToPosition (int64_t offset)
{
    // The offset is stored before the flag is released, so a device block that sees the flag also
    // sees this offset.
    positionalOffset.store (offset, std::memory_order_relaxed);
    positional.store (true, std::memory_order_release);
}

void MasterInput::clearPositional()
{
    positional.store (false, std::memory_order_release);
}

//==============================================================================
// Receiver thread.

void MasterInput::receiverLoop (int port)
{
    pthread_setname_np (pthread_self(), "master-input");
    auto& client = connection;
    if (client.connect (port, stopRequested))
    {
        MasterStreamParser parser (*this, counters);
        std::vector<uint8_t> chunk (65536);
        while (! stopRequested.load())
        {
            // Woken by bytes or by stop's shutdown; the time-out is only a backstop.
            const long n = client.readSome (chunk.data(), chunk.size(), 200);
            if (n < 0)
                break; // the bridge closed the stream or the connection failed
            if (n > 0)
                parser.feed (chunk.data(), (size_t) n);
        }
    }
    client.close();
    receiving.store (false, std::memory_order_release);
}

void MasterInput::publishWritten (int64_t end, int frames)
{
    receiverTotal += (uint64_t) frames;
    const uint32_t seq = writtenSeq.load (std::memory_order_relaxed);
    writtenSeq.store (seq + 1, std::memory_order_relaxed);
    // The fence puts the odd number ahead of the pair: a reader that catches a new value also
    // finds the sequence changed and discards its copy.
    std::atomic_thread_fence (std::memory_order_release);
    writtenEnd.store (end, std::memory_order_relaxed);
    writtenTotal.store (receiverTotal, std::memory_order_relaxed);
    writtenSeq.store (seq + 2, std::memory_order_release);
}

// Stores as many frames as there is room for and returns that number, which is below `frames` when
// the FIFO is nearly full. `position` is the stream position of the first frame, so the published
// end is position plus the frames stored.
int MasterInput::storeFrames (int64_t position, const float* interleaved, int frames)
{
    int start1, size1, start2, size2;
    fifo.prepareToWrite (frames, start1, size1, start2, size2);
    std::copy (interleaved, interleaved + 2 * size1, store.data() + 2 * start1);
    std::copy (interleaved + 2 * size1, interleaved + 2 * (size1 + size2), store.data() + 2 * start2);
    const int written = size1 + size2;
    fifo.finishedWrite (written);
    // Published after finishedWrite, so frames counted in the snapshot can already be read from
    // the FIFO. When nothing was stored, the previous end stays valid.
    if (written > 0)
        publishWritten (wrapAdd (position, written), written);
    return written;
}

// Silence takes up slots and stream positions just as sound does. The device thread finds a
// frame's position by counting back from the written end, which works only while the FIFO holds an
// unbroken run.
int MasterInput::storeSilence (int64_t position, int frames)
{
    int start1, size1, start2, size2;
    fifo.prepareToWrite (frames, start1, size1, start2, size2);
    std::fill (store.data() + 2 * start1, store.data() + 2 * (start1 + size1), 0.0f);
    std::fill (store.data() + 2 * start2, store.data() + 2 * (start2 + size2), 0.0f);
    const int written = size1 + size2;
    fifo.finishedWrite (written);
    if (written > 0)
        publishWritten (wrapAdd (position, written), written);
    return written;
}

void MasterInput::sessionStarted()
{
    primed.store (false);
    // The mark is the count written so far: older frames go, while those this session writes from
    // here on lie behind it and stay.
    requestReset (receiverTotal);
}

void MasterInput::requestReset (uint64_t discardBefore)
{
    resetBefore.store (discardBefore, std::memory_order_relaxed);
    resetPending.store (true, std::memory_order_release);
}

//==============================================================================
// Device thread.

MasterInput::WrittenSnapshot MasterInput::readWritten()
{
    // The receiver never waits inside its update, so a few tries almost always succeed; otherwise the
    // previous pair is still consistent (it covers fewer frames).
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        const uint32_t before = writtenSeq.load (std::memory_order_acquire);
        if ((before & 1u) != 0)
            continue;
        WrittenSnapshot s { writtenEnd.load (std::memory_order_relaxed), writtenTotal.load (std::memory_order_relaxed) };
        // Keeps the two value loads ahead of the second look at the sequence; an unchanged even
        // number then shows that both came from the same update.
        std::atomic_thread_fence (std::memory_order_acquire);
        if (writtenSeq.load (std::memory_order_relaxed) == before)
        {
            lastSnapshot = s;
            return s;
        }
    }
    return lastSnapshot;
}

// The FIFO's read index and readTotal move together here. readyIn subtracts readTotal from the
// written count, so a read finished elsewhere would shift each position computed afterwards.
void MasterInput::discard (int frames)
{
    if (frames <= 0)
        return;
    fifo.finishedRead (frames);
    readTotal += (uint64_t) frames;
}

const float* MasterInput::frameAt (int start1, int size1, int start2, int index) const
{
    // Maps an index across the wrap: with start1 131000, size1 72 and start2 0, index 100 is slot
    // 28.
    const int slot = index < size1 ? start1 + index : start2 + (index - size1);
    return store.data() + 2 * slot;
}

void MasterInput::mixFrame (const float* f, float* const* outputs, int numOutputs, int frame, bool audible)
{
    lastL = f[0];
    lastR = f[1];
    if (audible && numOutputs >= 1)
    {
        outputs[0][frame] += lastL;
        if (numOutputs >= 2)
            outputs[1][frame] += lastR;
    }
}

// Repeats the last heard frame, a little quieter each time, so a gap fades out instead of
// clicking. With a decay of 0.959 a last value of 0.5 is added as 0.5, then 0.48, then 0.46. The
// fade runs on in the next call, since lastL and lastR keep the lowered level.
void MasterInput::conceal (float* const* outputs, int numOutputs, int frame, bool audible)
{
    if (audible && numOutputs >= 1)
    {
        outputs[0][frame] += lastL;
        if (numOutputs >= 2)
            outputs[1][frame] += lastR;
    }
    const float decay = concealDecay.load (std::memory_order_relaxed);
    lastL *= decay;
    lastR *= decay;
}

void MasterInput::applyReset (int ready)
{
    const uint64_t before = resetBefore.load (std::memory_order_relaxed);
    // Drops just the ready frames older than the mark: with 10000 as the mark and 9000 read, 1000
    // go. A mark already passed drops none, and the bound by `ready` covers the largest count.
    const int old = before <= readTotal ? 0 : (int) std::min<uint64_t> ((uint64_t) ready, before - readTotal);
    discard (old);
    primed.store (false);
    excessFrames = 0;
    lastL = lastR = 0.0f;
    mixStamp.store (-1, std::memory_order_relaxed);
    mixPlayhead.store (-1, std::memory_order_relaxed);
}

// Trims latency that lasts, not a short burst. With a lead of 960, more than 5760 ready frames
// must persist for over 48000 device frames; then the oldest are dropped until 2880 remain, so
// 8000 ready loses 5120. A single block at or below the limit restarts the count.
int MasterInput::drainExcess (int ready, int frames, int lead)
{
    if (ready <= 6 * lead)
    {
        excessFrames = 0;
        return 0;
    }
    excessFrames += frames;
    if (excessFrames <= 50 * (int64_t) lead)
        return 0;
    const int surplus = ready - 3 * lead;
    discard (surplus);
    drained.fetch_add ((uint64_t) surplus, std::memory_order_relaxed);
    excessFrames = 0;
    return surplus;
}

void MasterInput::mixStreamed (float* const* outputs, int numOutputs, int frames, int toRead, bool audible)
{
    int start1, size1, start2, size2;
    // This only looks up the slots; mixInto frees them afterwards with discard.
    fifo.prepareToRead (toRead, start1, size1, start2, size2);
    for (int i = 0; i < toRead; ++i)
    {
        mixFrame (frameAt (start1, size1, start2, i), outputs, numOutputs, i, audible);
    }
    for (int i = toRead; i < frames; ++i)
        conceal (outputs, numOutputs, i, audible);
    if (toRead < frames)
        concealed.fetch_add ((uint64_t) (frames - toRead), std::memory_order_relaxed);
}

void MasterInput::mixInto (float* const* outputs, int numOutputs, int frames, int64_t anchor, uint32_t m)
{
    if (m == 0 || ! storeReady.load (std::memory_order_acquire) || frames <= 0)
        return;

    const WrittenSnapshot snap = readWritten();
    int ready = readyIn (snap);
    // Taking the flag and clearing it in one step keeps a request that arrives meanwhile for the
    // next block. This block ends after the reset and adds nothing, as `ready` no longer holds
    // once frames are discarded.
    if (resetPending.exchange (false, std::memory_order_acq_rel))
    {
        applyReset (ready);
        return;
    }

    if (anchor >= 0 && positional.load (std::memory_order_acquire))
    {
        mixPositional (outputs, numOutputs, frames, anchor, m == 1);
        return;
    }
    lastBlockPositional.store (false, std::memory_order_relaxed);

    const int lead = leadFrames.load (std::memory_order_relaxed);
    // The drained frames must leave `ready` too, or the priming test, the read length and the
    // stamp below would count frames that are gone.
    ready -= drainExcess (ready, frames, lead);

    if (! primed.load())
    {
        // Until a full lead has gathered, blocks pass without sound and without consuming, so the
        // buffer can fill.
        if (ready < lead)
            return;
        primed.store (true);
    }
    int toRead = frames;
    if (ready < frames)
    {
        // With 300 frames ready for a block of 512, 300 are mixed and 212 concealed. Unpriming
        // makes the next blocks wait for a whole lead again, rather than stutter on each small
        // arrival.
        primed.store (false);
        underruns.fetch_add (1, std::memory_order_relaxed);
        toRead = ready;
    }
    mixStreamed (outputs, numOutputs, frames, toRead, m == 1);

    discard (toRead);
    consumed.fetch_add ((uint64_t) toRead, std::memory_order_relaxed);
    if (anchor >= 0)
    {
        // The stream position of the block's first frame, counted back from the end: end 10000
        // with 1000 ready gives 9000. `ready` still includes the frames just played.
        mixStamp.store (wrapAdd (snap.end, -ready), std::memory_order_relaxed);
        mixPlayhead.store (anchor, std::memory_order_relaxed);
    }
}

// Picks frames by position from the window first .. end - 1. With end 10000, 2000 ready and a
// wanted start of 7900, a block of 512 finds its first 100 positions already gone, conceals them
// as late, and mixes the other 412 from index 0. Positions at or past the end have not arrived and
// count as early.
void MasterInput::mixPositional (float* const* outputs, int numOutputs, int frames, int64_t anchor, bool audible)
{
    if (! storeReady.load (std::memory_order_acquire) || frames <= 0)
        return;
    const WrittenSnapshot snap = readWritten();
    const int ready = readyIn (snap);
    const int64_t end = snap.end;
    const int64_t first = wrapAdd (end, -ready);
    const int64_t wanted = wrapAdd (anchor, positionalOffset.load (std::memory_order_relaxed));

    int start1, size1, start2, size2;
    fifo.prepareToRead (ready, start1, size1, start2, size2);
    uint64_t late = 0, early = 0;
    for (int i = 0; i < frames; ++i)
    {
        const int64_t q = wrapAdd (wanted, i);
        if (q < first || q >= end)
        {
            ++(q < first ? late : early);
            conceal (outputs, numOutputs, i, audible);
            continue;
        }
        mixFrame (frameAt (start1, size1, start2, (int) ((uint64_t) q - (uint64_t) first)), outputs, numOutputs, i, audible);
    }
    posLate.fetch_add (late, std::memory_order_relaxed);
    posEarly.fetch_add (early, std::memory_order_relaxed);
    concealed.fetch_add (late + early, std::memory_order_relaxed);

    // Frees what lies before the block's end, 412 frames in the example above. A block wholly
    // before the window frees none, so its frames wait for the play position to reach them; one
    // wholly past it frees all.
    const int64_t used = std::clamp<int64_t> (wrapAdd (wrapAdd (wanted, frames), -first), 0, ready);
    discard ((int) used);
    consumed.fetch_add ((uint64_t) used, std::memory_order_relaxed);
    mixStamp.store (wanted, std::memory_order_relaxed);
    mixPlayhead.store (anchor, std::memory_order_relaxed);
    lastBlockPositional.store (true, std::memory_order_relaxed);
    // A return to the jitter buffer then plays on at once, without waiting for a new lead.
    primed.store (true);
}

//==============================================================================
// Reader thread.

std::string MasterInput::statsJson() const
{
    // Values are loaded one by one and left unchanged, so they may come from slightly different
    // moments, and the counts keep growing between calls.
    const auto n = [] (auto value) { return (int64_t) value; };
    const auto u = [] (const std::atomic<uint64_t>& value) { return value.load (std::memory_order_relaxed); };
    const uint32_t m = mode();
    HostJsonWriter w;
    w.beginObject()
        .key ("fill").integer (n (fifo.getNumReady()))
        .key ("received").integer (u (counters.received))
        .key ("gaps").integer (u (counters.gaps))
        .key ("underruns").integer (u (underruns))
        .key ("dropped").integer (u (counters.dropped))
        .key ("drained").integer (u (drained))
        .key ("on").integer (m == 1 ? 1 : 0)
        .key ("mixMode").integer (n (m))
        .key ("mixPlayhead").integer (n (mixPlayhead.load (std::memory_order_relaxed)))
        .key ("mixStamp").integer (n (mixStamp.load (std::memory_order_relaxed)))
        .key ("pos").integer (lastBlockPositional.load (std::memory_order_relaxed) ? 1 : 0)
        .key ("posEarly").integer (u (posEarly))
        .key ("posLate").integer (u (posLate))
        .key ("consumed").integer (u (consumed))
        .key ("sessionGen").integer (n (counters.sessionGen.load (std::memory_order_relaxed)))
        .key ("transportGen").integer (n (counters.transportGen.load (std::memory_order_relaxed)))
        .key ("staleSession").integer (u (counters.staleSession))
        .key ("staleTransport").integer (u (counters.staleTransport))
        .key ("v2Frames").integer (u (counters.v2Frames))
        .key ("badFrames").integer (u (counters.badFrames))
        .key ("frameVersion").integer (2)
        .key ("concealed").integer (u (concealed))
        .endObject();
    return w.str();
}
