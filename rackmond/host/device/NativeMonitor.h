#pragma once

#include "rackmond/dsp/MonitorEqSettings.h"
#include "rackmond/dsp/NativeDeviceChain.h"
#include "rackmond/dsp/NativeFrameRing.h"
#include "rackmond/studio/NativeStereoMeter.h"

#include <array>
#include <atomic>
#include <cstdint>

/** The input monitor: one device input channel heard on the outputs through its own insert rack,
    with gain, pan and level (gliding while it sounds), a 10 ms fade in and out, a lease that must
    be renewed, and two meters (the monitored signal and the device output). The lease also gates
    input takes and the inputs the native Studio engine may record. */
class NativeMonitor
{
public:
    static constexpr int chunkFrames = 2048;
    static constexpr uint32_t mixRingSize = 8;
    static constexpr uint64_t leaseMs = 2000;
    static constexpr float fadeCeiling = 0.25f;

    NativeMonitor() = default;

    // ---- Device thread ----------------------------------------------------------------------------
    /** Adds the monitored input to the outputs (last step of a device block). */
    void mix (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int frames);
    /** Meters what the device plays, after the master gain. */
    void captureOutput (float* const* outputs, int numOutputs, int frames);
    /** A block the native Studio engine rendered: the time base moves on, nothing sounds. */
    void skipBlock (int frames);
    /** Whether the lease covers the next `frames` frames. */
    bool leaseCovers (int frames) const;

    // ---- Device start, stop and error handler --------------------------------------------------------
    /** Closes the monitor and lease and prepares the rack, fade and glide for the rate. */
    void deviceStarted (double rate);
    /** Closes the monitor and its lease. */
    void deviceStopped();

    // ---- Message thread ------------------------------------------------------------------------------
    /** Publishes a one-EQ rack; false for invalid settings or a full control ring. */
    bool setEq (const MonitorEqSettings& settings);
    /** Queues gain (0..1.5), pan (-1..1) and level (0..1.5); false when out of range or the ring is full. */
    bool setMix (double gain, double pan, double level, bool mute);
    /** Grants a fresh lease of 2 s from now. */
    void grantLease();
    /** Extends a lease that is still running; false when it has ended (never revives one). */
    bool renewLease();
    /** Publishes a rack with the next revision; false for invalid settings or a full control ring. */
    bool publishRack (NativeChainSettings settings);
    /** The input peak of the last block, or 0 when that block belongs to an earlier generation. */
    float peak() const;

    // ---- Any thread ----------------------------------------------------------------------------------
    /** Ends the lease at once: frame limit and deadline 0, rack analysis off. Called by the message
        thread, by the device's stop handler (during a server outage on the server's thread) and
        once the watchdog has stopped. */
    void leaseOff();
    /** The lease covers the frames being processed. */
    bool isActive() const { return framesProcessed.load() < frameLimit.load(); }
    /** The lease clock: steady-clock milliseconds. */
    static uint64_t steadyNowMs();

    std::atomic<uint64_t> routedInputMask { 0 };
    std::atomic<uint64_t> leaseDeadline { 0 };
    std::atomic<uint64_t> framesProcessed { 0 };
    std::atomic<uint64_t> frameLimit { 0 };
    std::atomic<uint64_t> leaseFrames { 96000 };
    std::atomic<int32_t> inputIndex { -1 };
    std::atomic<float> inputPeak { 0.0f };
    std::atomic<uint64_t> generation { 0 };
    /** Generation of the last completed block (written by the device thread). */
    std::atomic<uint64_t> completedGeneration { 0 };
    NativeDeviceChain chain;
    NativeStereoMeter trackMeter;
    NativeStereoMeter masterMeter;

private:
    struct Mix
    {
        float gainL = 1.0f, gainR = 1.0f, level = 1.0f;
        bool operator!= (const Mix& o) const { return gainL != o.gainL || gainR != o.gainR || level != o.level; }
    };

    // Device thread: one frame's steps of mix.
    /** Moves the fade one step towards the ceiling while the lease covers the frame, else towards 0. */
    void stepFade (bool leased);
    /** Takes the newest setting of the mix ring; a changed one starts a ramp. */
    void takeNewestMix();
    /** Moves the gains one ramp step towards the target, or straight to it after silence. */
    void stepGains (bool wasSilent);
    /** Adds the monitored frame to the device's output, limited. */
    void addToOutputs (float* const* outputs, int numOutputs, int frame, float left, float right);

    // Message thread (and the start handler, which resets it).
    uint64_t revision = 0;

    // Device thread only (and the start handler while no block runs).
    float fadeLevel = 0.0f;
    float fadeStep = 0.25f / 480.0f;
    std::array<float, chunkFrames> inputPlane {}, leftPlane {}, rightPlane {};
    uint64_t blockGeneration = 0;
    Mix target;
    std::array<float, 4> current { 1.0f, 1.0f, 1.0f, 1.0f };
    uint32_t rampLength = 1440;
    int32_t rampRemaining = 0;

    // The message thread produces mixes, the device thread consumes them and keeps the newest.
    NativeFrameRing<Mix, mixRingSize> mixRing;
};
