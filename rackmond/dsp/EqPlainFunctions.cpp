/*
 * Forwards each C call to one shared engine, where band edits collect as pending until a commit
 * applies them and processing then reads and writes the engine's own buffers.
 */
#include "rackmond/dsp/EqPlainFunctions.h"

#include "rackmond/dsp/EqEngine.h"

namespace
{
tovel::EqEngine g_engine;
} // namespace

extern "C" {
int tovel_eq_abi()
{
    return 1;
}

int tovel_eq_capacity()
{
    return tovel::EqEngine::maxFrames;
}

int tovel_eq_prepare (double sampleRate)
{
    return g_engine.tovel_eq_prepare (sampleRate);
}

int tovel_eq_band (unsigned index, unsigned type, unsigned slope, int enabled, double frequency, double gainDb, double q)
{
    return g_engine.setBand (index, type, slope, enabled != 0, frequency, gainDb, q) ? 1 : 0;
}

void tovel_eq_commit (int bypass, unsigned soloBand, int reset, double outputDb)
{
    // These three setters only change pending values, so they must precede the commit below.
    g_engine.setOutputGainDb (outputDb);
    g_engine.setBypass (bypass != 0);
    // A caller's -1 arrives as 4294967295 and stays positive when widened, so it selects no solo.
    g_engine.setSoloBand (soloBand);
    g_engine.commit (reset != 0);
}

float* tovel_eq_input (unsigned channel)
{
    return g_engine.input (channel);
}

float* tovel_eq_output (unsigned channel)
{
    return g_engine.output (channel);
}

float* tovel_eq_meters()
{
    return g_engine.meters();
}

void tovel_eq_clear_meters()
{
    g_engine.clearMeters();
}

unsigned tovel_eq_faults()
{
    return g_engine.faults();
}

void tovel_eq_reset()
{
    // Band edits still pending take effect here too.
    g_engine.commit (true);
}

int tovel_eq_process (int frames)
{
    return g_engine.tovel_eq_process (frames);
}
}
