#pragma once

/** The parameters of one compressor device, in record order; ranges are checked by
    NativeCompressor::valid. The rack text carries the ten numbers and the first six flags. */
struct NativeCompressorSettings
{
    /** Threshold in dB, -60..0. */
    double thresholdDb = -18.0;
    /** Ratio, 1..20. */
    double ratio = 4.0;
    /** Knee width in dB, 0..24 (0 = hard knee). */
    double kneeDb = 6.0;
    /** Attack time in ms, 0.1..200. */
    double attackMs = 10.0;
    /** Release time in ms, 10..2000. */
    double releaseMs = 120.0;
    /** Makeup gain in dB, -20..20. */
    double makeupDb = 2.0;
    /** Wet share in percent, 0..100 (0 = dry). */
    double mixPercent = 100.0;
    /** Stereo link in percent, 0..100. */
    double stereoLinkPercent = 100.0;
    /** Look-ahead in ms, 0..10. */
    double lookaheadMs = 0.0;
    /** Corner of the detector's high-pass in Hz, 20..2000. */
    double sidechainFilterHz = 80.0;
    /** RMS (true) or peak (false) detection. */
    bool rmsDetection = true;
    /** Programme-dependent release. */
    bool programRelease = false;
    /** High-pass the detector signal at sidechainFilterHz. */
    bool sidechainFilter = false;
    /** Detect on the key input instead of the audio. */
    bool externalSidechain = false;
    /** Pass the delayed dry signal. */
    bool bypass = false;
    /** Output the detector signal instead of the compressed audio. */
    bool sidechainListen = false;
    /** sidechainListen takes effect only when set; not part of the rack text. */
    bool listenAllowed = true;
};
