/*
 * Turns MIDI and one chain of plug-ins into finished audio blocks for a track, and keeps the
 * playback position, meters and counters that go with them. A block passes through `renderInto`:
 * MIDI is gathered, the instrument and effects run, then the built-in stages, gain and pan, the
 * recorder and the output meters. Control threads reach the render thread through atomics and two
 * single-producer queues, so neither side takes a lock here. The device callback cuts its buffer
 * into pieces, renders and broadcasts them, and may then render ahead. `prepare` writes plain
 * fields that rendering reads, so it must run while nothing renders.
 */
#include "rackmond/host/track/PluginAudioCallback.h"

#include "rackmond/base/NativeThreadCheck.h"
#include "rackmond/host/core/HostSampleGuard.h"

#include <cmath>

namespace
{
// The worst block: prepare's 128 note-offs, a full live ring, and an on and an off for every
// pending note (a generation flush gives at most one event per note). A MIDI buffer event of
// three bytes takes a 32-bit time, a 16-bit size and the bytes.
constexpr int worstBlockEvents = 128 + PluginAudioCallback::liveRingSize + 2 * PluginAudioCallback::scheduleCapacity;
// With both capacities at 1024 this is 128 + 1024 + 2048 = 3200 events of 9 bytes, or 28800 bytes.
// Raising either capacity raises the reserve with it.
constexpr int midiReserveBytes = worstBlockEvents * (int) (sizeof (juce::int32) + sizeof (juce::uint16) + 3);

void raiseMax (std::atomic<float>& target, float value)
{
    // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored
    // something at least as large. If the reader zeroes the meter in between, the retry stores
    // this block's value into the fresh period. A NaN compares false and leaves the target as it
    // was.
    float seen = target.load (std::memory_order_relaxed);
    while (value > seen && ! target.compare_exchange_weak (seen, value, std::memory_order_relaxed))
    {
    }
}

void addEvent (juce::MidiBuffer& buffer, juce::uint8 status, int data1, int data2, int offset)
{
    // The raw bytes go straight into the reserved storage. The buffer sorts by offset and puts an
    // event behind those already at the same offset, so the order of calls decides the order of
    // simultaneous events.
    const juce::uint8 bytes[3] = { status, (juce::uint8) data1, (juce::uint8) data2 };
    buffer.addEvent (bytes, 3, offset);
}
} // namespace

PluginAudioCallback::PluginAudioCallback()
{
    // Clearing a MidiBuffer keeps its storage, so this reserve lasts from block to block.
    midi.ensureSize ((size_t) midiReserveBytes);
    effectMidi.ensureSize (256);
    deviceScratch.setSize (2, maxRenderFrames);
    sprintBuffer.setSize (2, juce::jmax (16, blockSize));
    // Sized from the default `blockSize` until `prepare` learns the real one; 512 lies within the
    // limits and gives 512 frames.
    lead.leadBlock.setSize (2, juce::jlimit (64, maxRenderFrames, blockSize));
}

PluginAudioCallback::~PluginAudioCallback() = default;

// ---- Device thread ------------------------------------------------------------------------------

void PluginAudioCallback::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs,
                                                            int numOutputs, int numSamples,
                                                            const juce::AudioIODeviceCallbackContext&)
{
    const NativeAudioThreadScope audioThread;
    // Plug-ins, built-in stages and the framed broadcast take at most maxRenderFrames a block, so
    // a larger device buffer is rendered in pieces.
    float* const* channels = outputs;
    int channelCount = numOutputs;
    if (numOutputs < 1 || outputs == nullptr)
    {
        // Without outputs the track is still rendered, into scratch, so that the position, meters,
        // recorder and broadcast go on as usual.
        channels = deviceScratch.getArrayOfWritePointers();
        channelCount = deviceScratch.getNumChannels();
    }
    for (int offset = 0; offset < numSamples; offset += maxRenderFrames)
    {
        const int frames = juce::jmin (maxRenderFrames, numSamples - offset);
        // A 5000-frame device block becomes pieces of 2048, 2048 and 904 frames at offsets 0, 2048
        // and 4096. The scratch holds just maxRenderFrames, so its pieces start at 0 and overwrite
        // one another.
        juce::AudioBuffer<float> piece (channels, channelCount, channels == outputs ? offset : 0, frames);
        // Read before rendering, because `renderInto` moves the head past this piece while playing
        // and the broadcast needs the position of its first frame.
        const long long position = head.position.load();
        renderInto (piece, -1);
        pushBroadcast (piece, position);
    }
    // Muting comes after the broadcast has taken its blocks, so an unmonitored track is silent on
    // the device but still heard by the broadcast.
    if (! monitor.load() && outputs != nullptr)
        for (int ch = 0; ch < numOutputs; ++ch)
            if (outputs[ch] != nullptr)
                juce::FloatVectorOperations::clear (outputs[ch], numSamples);
    runSprint (numSamples);
}

void PluginAudioCallback::runSprint (int numSamples)
{
    // Only an unheard, broadcasting, playing track renders ahead of the device.
    const int64_t requested = sprintPending.load();
    if (requested <= 0 || ! head.playing.load() || monitor.load() || ! broadcast.isBroadcasting())
        return;
    // The pace follows the device block, within the size of the sprint buffer. With 512 frames and
    // 3000 pending, two rounds render 1024 and leave 1976; with 600 pending, the second round
    // overshoots and the count ends at 0.
    const int frames = juce::jmin (sprintBuffer.getNumSamples(), numSamples, maxRenderFrames);
    if (frames < 1)
        return;
    int64_t rendered = 0;
    for (int round = 0; round < 2 && requested - rendered >= 1; ++round)
    {
        juce::AudioBuffer<float> view (sprintBuffer.getArrayOfWritePointers(), 2, frames);
        const long long position = head.position.load();
        renderInto (view, -1);
        pushBroadcast (view, position);
        rendered += frames;
    }
    // The reader may re-arm or take back the sprint meanwhile: subtract, never below 0.
    int64_t seen = sprintPending.load();
    // A failed exchange reloads `seen`, so the subtraction is redone on whatever the reader has
    // just stored.
    while (! sprintPending.compare_exchange_weak (seen, juce::jmax<int64_t> (0, seen - rendered)))
    {
    }
}

void PluginAudioCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    if (device != nullptr)
        prepare (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
}

void PluginAudioCallback::audioDeviceStopped()
{
    // The pointers stay in place, so the plug-ins must go through `prepare` again before the next
    // render; `audioDeviceAboutToStart` does that.
    if (auto* inst = instrument.load())
        inst->releaseResources();
    for (auto& slot : effects)
        if (auto* fx = slot.load())
            fx->releaseResources();
}

// ---- Render thread ------------------------------------------------------------------------------

void PluginAudioCallback::renderInto (juce::AudioBuffer<float>& buffer, long long position)
{
    // Entry is counted before the plug-in pointers are loaded, so a swap can notice a render that
    // may still hold the old pointer.
    inRender.fetch_add (1);
    const auto startTicks = juce::Time::getHighResolutionTicks();
    // Also the result when there is no instrument or its editor is being created: the block stays
    // silent, the head stands still and nothing is recorded or metered.
    buffer.clear();

    auto* inst = instrument.load (std::memory_order_acquire);
    if (inst != nullptr && ! editorOpening.load (std::memory_order_acquire))
    {
        const int frames = buffer.getNumSamples();
        // Taken before the head advances below, so that the recorder gets the position of the
        // block's first frame.
        const long long recordPosition = position >= 0 ? position : head.position.load();
        collectMidi (frames, position);
        runPlugins (*inst, buffer);
        // Counted once the plug-ins have run, though the built-in stages of this block are still
        // to come.
        chainRuns.fetch_add (1);
        runMeteredStages (buffer);
        // A caller that passes its own position leaves the shared head alone. The move must follow
        // `collectMidi`, which works out the schedule window from the same head.
        if (position < 0 && head.playing.load())
            head.position.fetch_add (frames);
        recordBlock (buffer, recordPosition, frames);
        if (buffer.getNumChannels() >= 1)
            meterOutput (buffer);
        noteElapsed (startTicks, frames);
    }
    // The exit is announced before `inRender` drops, so a thread that sees the count fall to 0 can
    // also see that this render has finished.
    renderExits.fetch_add (1);
    inRender.fetch_sub (1);
}

void PluginAudioCallback::collectMidi (int frames, long long position)
{
    // The order matters at offset 0: prepare's note-offs and the live messages come before
    // scheduled events, so a reset cannot cut off a note that starts in this block.
    midi.clear();
    takeLiveMessages (midi);
    dispatchSched (midi, frames, position);
}

void PluginAudioCallback::runPlugins (juce::AudioPluginInstance& inst, juce::AudioBuffer<float>& buffer)
{
    // A mono plug-in fills channel 0 only: widen it before the next stage sees the block, so a
    // stereo effect after it keeps its own right channel.
    const auto widenMono = [&buffer] (const juce::AudioPluginInstance& plugin) {
        if (buffer.getNumChannels() >= 2 && plugin.getTotalNumOutputChannels() <= 1)
            buffer.copyFrom (1, 0, buffer, 0, 0, buffer.getNumSamples());
    };
    inst.processBlock (buffer, midi);
    widenMono (inst);
    for (auto& slot : effects)
    {
        auto* fx = slot.load (std::memory_order_acquire);
        if (fx == nullptr)
            continue;
        // Cleared before each effect, so an effect sees neither the instrument's MIDI nor events
        // that the effect before it left in the buffer.
        effectMidi.clear();
        fx->processBlock (buffer, effectMidi);
        widenMono (*fx);
    }
}

void PluginAudioCallback::runMeteredStages (juce::AudioBuffer<float>& buffer)
{
    const bool metered = buffer.getNumChannels() >= 1;
    if (metered)
    {
        // The input meters and the spectrum must read the block before the built-in stages change
        // it in place.
        meterStages (buffer, meters.inPk, meters.inSum);
        meterSpectrum (buffer);
    }
    runBuiltInStages (buffer);
    if (metered)
    {
        // Read before gain and pan, so moving the fader does not alter the stage meters. One frame
        // count serves both the input and the output sums.
        meterStages (buffer, meters.outPk, meters.outSum);
        meters.stageMeterFrames.fetch_add (buffer.getNumSamples(), std::memory_order_relaxed);
        applyGainAndPan (buffer);
    }
}

void PluginAudioCallback::takeLiveMessages (juce::MidiBuffer& midiOut)
{
    // The exchange takes the request exactly once, and its acquire makes the `liveDropTo` stored
    // before the flag visible here.
    if (allNotesOffPending.exchange (false, std::memory_order_acq_rel))
    {
        // prepare's request: forget what was unread when it ran and silence channel 1.
        const uint32_t dropTo = liveDropTo.load (std::memory_order_acquire);
        // The signed difference survives counter wrap: with `liveRead` at 0xFFFFFFFE and `dropTo`
        // at 5 it is 7, so the read index moves forward. If the ring has been read past `dropTo`,
        // the difference is not positive and the index is not moved back.
        if ((int32_t) (dropTo - liveRead.load (std::memory_order_relaxed)) > 0)
            liveRead.store (dropTo, std::memory_order_release);
        for (int n = 0; n < 128; ++n)
            addEvent (midiOut, 0x80, n, 0, 0);
    }
    // A snapshot: messages published during the loop wait for the next block. The counters run
    // freely, and since 1024 divides 2^32 the modulo stays continuous when they wrap.
    const uint32_t written = liveWrite.load (std::memory_order_acquire);
    for (uint32_t r = liveRead.load (std::memory_order_relaxed); r != written; ++r)
    {
        const auto& entry = liveRing[r % liveRingSize];
        midiOut.addEvent (entry.data(), 3, 0);
    }
    // Published after the bytes are copied, because this hands the entries back to the producer
    // for reuse.
    liveRead.store (written, std::memory_order_release);
}

void PluginAudioCallback::dispatchSched (juce::MidiBuffer& midiOut, int frames, long long position)
{
    // Both steps run even while stopped, so the queue keeps draining and a generation change still
    // silences sounding notes.
    takeQueuedNotes();
    flushOtherGenerations (midiOut);
    // Notes wait while stopped.
    if (pendingCount == 0 || ! head.playing.load())
        return;
    // The window the plug-ins' output of this block stands for.
    const long long base = position < 0 ? head.position.load() : position;
    // Events are sent early by the chain's latency. With base 9600, latency 256 and 512 frames the
    // window is 9856 to 10368; a note at 10000 goes in at offset 144 and comes out 256 frames
    // later, at offset 400, which is timeline sample 10000.
    const long long windowStart = base + chainLatency();
    emitDueNotes (midiOut, windowStart, windowStart + frames);
}

void PluginAudioCallback::takeQueuedNotes()
{
    // The read may wrap round the end of the ring, hence two ranges. The slots go back to the
    // producer when `scope` is destroyed, after both have been copied.
    const auto scope = schedFifo.read (schedFifo.getNumReady());
    const auto take = [this] (int start, int count) {
        for (int i = 0; i < count; ++i)
        {
            // A note that finds the list full is still consumed from the queue, and counted as
            // dropped.
            if (pendingCount >= scheduleCapacity)
                dropped.fetch_add (1);
            else
                pending[(size_t) pendingCount++] = schedRecords[(size_t) (start + i)];
        }
    };
    take (scope.startIndex1, scope.blockSize1);
    take (scope.startIndex2, scope.blockSize2);
}

void PluginAudioCallback::flushOtherGenerations (juce::MidiBuffer& midiOut)
{
    // A new generation silences and removes every other generation's notes.
    const unsigned current = generation.load();
    if (current == appliedGeneration)
        return;
    // Compacts in place: `kept` cannot pass `i`, so no unread note is overwritten and the order
    // holds.
    int kept = 0;
    for (int i = 0; i < pendingCount; ++i)
    {
        auto& note = pending[(size_t) i];
        if (note.generation == current)
            pending[(size_t) kept++] = note;
        else
        {
            flushed.fetch_add (1);
            if (note.sounding)
                addEvent (midiOut, 0x80, note.note, 0, 0);
        }
    }
    pendingCount = kept;
    appliedGeneration = current;
}

void PluginAudioCallback::emitDueNotes (juce::MidiBuffer& midiOut, long long windowStart, long long windowEnd)
{
    // Emit and keep, in order; a later generation's notes wait for theirs.
    int kept = 0;
    for (int i = 0; i < pendingCount; ++i)
    {
        // A copy, so the `sounding` flag set by `emitNote` lasts only because the note is written
        // back below.
        auto note = pending[(size_t) i];
        bool keep = true;
        if (note.generation == appliedGeneration)
            keep = emitNote (note, midiOut, windowStart, windowEnd);
        else if (note.generation < appliedGeneration)
        {
            // An older note here arrived after its generation was flushed, so it has not sounded
            // and needs no note-off.
            flushed.fetch_add (1);
            keep = false;
        }
        if (keep)
            pending[(size_t) kept++] = note;
    }
    pendingCount = kept;
}

bool PluginAudioCallback::emitNote (ScheduledNote& note, juce::MidiBuffer& midiOut, long long windowStart,
                                    long long windowEnd)
{
    if (! note.sounding)
    {
        if (note.start < windowStart)
        {
            // Up to a quarter second late still sounds, at once; later is dropped.
            if ((double) (windowStart - note.start) > 0.25 * sampleRate)
            {
                // The limit is 12000 frames at 48 kHz. No note-on was sent, so the note can go
                // without a note-off.
                dropped.fetch_add (1);
                return false;
            }
            addEvent (midiOut, 0x90, note.note, note.velocity, 0);
            late.fetch_add (1);
            dispatched.fetch_add (1);
            note.sounding = true;
        }
        else if (note.start < windowEnd)
        {
            // `windowEnd` is exclusive, so the offset stays below the block length; a start
            // exactly there belongs to the next block.
            addEvent (midiOut, 0x90, note.note, note.velocity, (int) (note.start - windowStart));
            dispatched.fetch_add (1);
            note.sounding = true;
        }
    }
    // Checked in the same pass as the start, so a short note fits in one block: in a window from
    // 1000 to 1512, start 1100 and end 1300 give offsets 100 and 300.
    if (note.sounding)
    {
        if (note.end < windowStart)
        {
            // The end has already passed, as when a late note was started just above or the
            // position jumped ahead; the note-off goes out at once so the note does not hang.
            addEvent (midiOut, 0x80, note.note, 0, 0);
            return false;
        }
        if (note.end < windowEnd)
        {
            addEvent (midiOut, 0x80, note.note, 0, (int) (note.end - windowStart));
            return false;
        }
    }
    return true;
}

void PluginAudioCallback::pushBroadcast (const juce::AudioBuffer<float>& block, long long position)
{
    broadcast.push (block, position);
}

void PluginAudioCallback::meterStages (const juce::AudioBuffer<float>& buffer, std::atomic<float>& peak,
                                       std::atomic<double>& sum)
{
    const int frames = buffer.getNumSamples();
    const float* l = buffer.getReadPointer (0);
    const float* r = buffer.getReadPointer (buffer.getNumChannels() > 1 ? 1 : 0);
    float blockPeak = 0.0f;
    double blockSum = 0.0;
    for (int i = 0; i < frames; ++i)
    {
        const float a = finiteOrZero (l[i]), b = finiteOrZero (r[i]);
        blockPeak = juce::jmax (blockPeak, std::abs (a), std::abs (b));
        // The mean of both channels' squares: left 1 and right 0 add 0.5. A mono block reads
        // channel 0 twice and so adds its plain square.
        blockSum += ((double) a * a + (double) b * b) * 0.5;
    }
    raiseMax (peak, blockPeak);
    sum.fetch_add (blockSum, std::memory_order_relaxed);
}

void PluginAudioCallback::applyGainAndPan (juce::AudioBuffer<float>& buffer)
{
    const int frames = buffer.getNumSamples();
    const float g = gain.load();
    if (buffer.getNumChannels() == 1)
    {
        buffer.applyGain (0, 0, frames, g);
        return;
    }
    // Pan -1 to 1 maps to 0 to a quarter circle, and the squares of cosine and sine add up to 1.
    // Centre gives both sides about 0.707 of the gain; -1 gives the left all of it and the right
    // none.
    const float angle = (pan.load() * 0.5f + 0.5f) * 1.5707964f;
    buffer.applyGain (0, 0, frames, std::cos (angle) * g);
    buffer.applyGain (1, 0, frames, std::sin (angle) * g);
    for (int ch = 2; ch < buffer.getNumChannels(); ++ch)
        buffer.applyGain (ch, 0, frames, g);
}

void PluginAudioCallback::meterOutput (const juce::AudioBuffer<float>& buffer)
{
    const int frames = buffer.getNumSamples();
    const float* l = buffer.getReadPointer (0);
    const float* r = buffer.getReadPointer (buffer.getNumChannels() > 1 ? 1 : 0);
    float peakL = 0.0f, peakR = 0.0f;
    double sl = 0.0, sr = 0.0;
    for (int i = 0; i < frames; ++i)
    {
        const float a = finiteOrZero (l[i]), b = finiteOrZero (r[i]);
        peakL = juce::jmax (peakL, std::abs (a));
        peakR = juce::jmax (peakR, std::abs (b));
        sl += (double) a * a;
        sr += (double) b * b;
    }
    raiseMax (meters.pkL, peakL);
    raiseMax (meters.pkR, peakR);
    // Sums build up over blocks together with `meterFrames`, so a reader can divide one by the
    // other for the mean square. Mono shows the same level on both sides.
    meters.sumSqL.fetch_add (sl, std::memory_order_relaxed);
    meters.sumSqR.fetch_add (sr, std::memory_order_relaxed);
    meters.meterFrames.fetch_add (frames, std::memory_order_relaxed);
}

void PluginAudioCallback::noteElapsed (juce::int64 startTicks, int frames)
{
    const auto ticksPerSecond = juce::Time::getHighResolutionTicksPerSecond();
    if (ticksPerSecond <= 0)
        return;
    const auto elapsedUs = (int64_t) ((juce::Time::getHighResolutionTicks() - startTicks) * 1000000 / ticksPerSecond);
    int64_t seen = renderMaxUs.load (std::memory_order_relaxed);
    while (elapsedUs > seen && ! renderMaxUs.compare_exchange_weak (seen, elapsedUs))
    {
    }
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    // The budget is the block's own playing time: 512 frames at 48 kHz allow about 10667
    // microseconds.
    if ((double) elapsedUs > frames * 1.0e6 / rate)
        renderOverruns.fetch_add (1);
}

void PluginAudioCallback::prepareBuiltInStages (double rate)
{
    // One fallback rate for the stages, spectrum and recorder keeps them in agreement when the
    // given rate is not positive.
    const double usable = rate > 0.0 ? rate : 44100.0;
    hostEq.prepare (usable);
    hostComp.prepare (usable);
    hostVerb.prepare (usable);
    spec.prepare (usable);
    specRate = usable;
    recorder.setSampleRate (usable);
}

void PluginAudioCallback::meterSpectrum (const juce::AudioBuffer<float>& buffer)
{
    spec.processBlock (buffer.getReadPointer (0), buffer.getReadPointer (buffer.getNumChannels() > 1 ? 1 : 0),
                       buffer.getNumSamples());
}

void PluginAudioCallback::runBuiltInStages (juce::AudioBuffer<float>& buffer)
{
    // The order is loaded once, so a change takes effect between blocks and not within one.
    runStageOrder (stageOrder.load (std::memory_order_relaxed), hostEq, hostComp, hostVerb, buffer);
}

void PluginAudioCallback::recordBlock (const juce::AudioBuffer<float>& buffer, long long recordPosition, int)
{
    recorder.pushBlock (buffer, recordPosition, head.playing.load());
}

// ---- Message or start-up thread -----------------------------------------------------------------

void PluginAudioCallback::prepare (double rate, int block)
{
    sampleRate = rate;
    blockSize = block;
    // The render thread drops what is unread now and sends the note-offs: the reader stays the
    // ring's only producer and the render thread its only consumer.
    liveDropTo.store (liveWrite.load (std::memory_order_acquire), std::memory_order_release);
    // Stored after `liveDropTo` with release, so a render that sees the flag also sees the
    // matching drop point.
    allNotesOffPending.store (true, std::memory_order_release);
    midi.ensureSize ((size_t) midiReserveBytes);
    // Sounding notes lose their own note-offs here; the 128 requested above cover them. Records
    // still in `schedFifo` stay there for the next render.
    pendingCount = 0;

    sprintPending.store (0);
    const int scratchFrames = juce::jmax (16, block);
    if (sprintBuffer.getNumSamples() != scratchFrames || sprintBuffer.getNumChannels() != 2)
        sprintBuffer.setSize (2, scratchFrames);
    // The lead renders blocks of max(64, block) frames, at most maxRenderFrames at a time.
    const int leadFrames = juce::jlimit (64, maxRenderFrames, block);
    if (lead.leadBlock.getNumSamples() != leadFrames || lead.leadBlock.getNumChannels() != 2)
        lead.leadBlock.setSize (2, leadFrames);
    if (lead.leadRing.empty())
        lead.leadRing.assign ((size_t) TrackLead::ringFrames * 2, 0.0f);
    // What the lead rendered ahead belongs to the old settings, so it is asked to begin again from
    // the current head.
    requestLeadReset (LeadResetCause::prepare, juce::jmax (0LL, head.position.load()));

    head.sampleRate.store (rate);
    prepareBuiltInStages (rate);

    if (auto* inst = instrument.load())
        inst->prepareToPlay (rate, block);
    for (auto& slot : effects)
        if (auto* fx = slot.load())
            fx->prepareToPlay (rate, block);
}

// ---- Command reader thread ----------------------------------------------------------------------

bool PluginAudioCallback::pushLiveMessage (juce::uint8 status, juce::uint8 data1, juce::uint8 data2)
{
    const uint32_t w = liveWrite.load (std::memory_order_relaxed);
    // Unsigned subtraction gives the fill level across wrap: write 3 and read 0xFFFFFFFF mean 4
    // entries. The acquire pairs with the consumer's release, so a slot is rewritten only after it
    // was read.
    if (w - liveRead.load (std::memory_order_acquire) >= (uint32_t) liveRingSize)
    {
        midiDropped.fetch_add (1);
        return false;
    }
    liveRing[w % liveRingSize] = { status, data1, data2 };
    liveWrite.store (w + 1, std::memory_order_release);
    return true;
}

void PluginAudioCallback::scheduleNote (unsigned gen, long long start, long long end, int note, int velocity)
{
    if (schedFifo.getFreeSpace() < 1)
    {
        dropped.fetch_add (1);
        return;
    }
    // The write is finished when `scope` is destroyed on return, after the record is stored. An
    // AbstractFifo keeps one slot free, so 1024 slots hold 1023 notes.
    const auto scope = schedFifo.write (1);
    const int index = scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2;
    schedRecords[(size_t) index] = ScheduledNote { start, end, note, velocity, gen, false };
    queued.fetch_add (1);
}

// ---- Any control thread -------------------------------------------------------------------------

void PluginAudioCallback::requestLeadReset (LeadResetCause cause, long long position)
{
    lead.requestReset (cause, position);
}

int PluginAudioCallback::chainLatency() const
{
    // Summed afresh on each call, so a swapped effect or a changed latency shifts the schedule
    // window from the next block. Empty slots add nothing, and the built-in stages are not
    // counted.
    int total = 0;
    if (auto* inst = instrument.load())
        total += inst->getLatencySamples();
    for (const auto& slot : effects)
        if (auto* fx = slot.load())
            total += fx->getLatencySamples();
    return total;
}
