// The twelve tovel_eq_* functions: exported unmangled from rackmond, and reached through dlsym
// the way a host that loads the code would call them.
#include "test_support/ChildProcess.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// The list feeds only the symbol-table test below. loadFunctions spells the same names out again,
// so a function that is added or renamed has to be changed in both places.
const std::vector<std::string> g_names { "tovel_eq_abi",     "tovel_eq_capacity", "tovel_eq_prepare",      "tovel_eq_band",
                                         "tovel_eq_commit",  "tovel_eq_input",    "tovel_eq_output",       "tovel_eq_meters",
                                         "tovel_eq_clear_meters", "tovel_eq_faults", "tovel_eq_reset", "tovel_eq_process" };

// The functions as a host sees them: looked up by name, called through plain C signatures.
struct EqFunctions
{
    // Nothing checks these signatures against the real functions: dlsym gives back a bare address,
    // and a wrong parameter or return type here would still compile and then be undefined
    // behaviour when called.
    int (*abi)() = nullptr;
    int (*capacity)() = nullptr;
    int (*prepare) (double) = nullptr;
    int (*band) (unsigned, unsigned, unsigned, int, double, double, double) = nullptr;
    void (*commit) (int, unsigned, int, double) = nullptr;
    float* (*input) (unsigned) = nullptr;
    float* (*output) (unsigned) = nullptr;
    float* (*meters)() = nullptr;
    void (*clearMeters)() = nullptr;
    unsigned (*faults)() = nullptr;
    void (*reset)() = nullptr;
    int (*process) (int) = nullptr;
};

template <typename F>
void lookUp (void* program, const char* name, F& out)
{
    // The result comes back through a reference because the ASSERT macros can only be used in a
    // function that returns void. A failed lookup leaves this function only, so loadFunctions
    // carries on with the next name and hands back a null pointer for the missing one.
    out = reinterpret_cast<F> (dlsym (program, name));
    ASSERT_NE (out, nullptr) << name << ": " << dlerror();
}

EqFunctions loadFunctions()
{
    EqFunctions f;
    // A null path opens the running program itself, so the lookups see the functions only if they
    // are in this test program's own dynamic symbols or in a library loaded with it.
    void* self = dlopen (nullptr, RTLD_NOW);
    EXPECT_NE (self, nullptr);
    lookUp (self, "tovel_eq_abi", f.abi);
    lookUp (self, "tovel_eq_capacity", f.capacity);
    lookUp (self, "tovel_eq_prepare", f.prepare);
    lookUp (self, "tovel_eq_band", f.band);
    lookUp (self, "tovel_eq_commit", f.commit);
    lookUp (self, "tovel_eq_input", f.input);
    lookUp (self, "tovel_eq_output", f.output);
    lookUp (self, "tovel_eq_meters", f.meters);
    lookUp (self, "tovel_eq_clear_meters", f.clearMeters);
    lookUp (self, "tovel_eq_faults", f.faults);
    lookUp (self, "tovel_eq_reset", f.reset);
    lookUp (self, "tovel_eq_process", f.process);
    return f;
}

// Runs `blocks` blocks of a sine (or DC when frequency is 0) of amplitude 0.25 and returns the
// RMS of the left output over the last 1920 frames of the last block, relative to the input's.
double levelDb (const EqFunctions& f, double frequency, int blocks)
{
    // The frame count carries over from call to call, so repeated measurements at one frequency
    // continue the same sine with no jump in phase that the filters would ring on.
    static long position = 0;
    double sum = 0, reference = 0;
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < 2048; ++i, ++position)
        {
            const double v = frequency == 0 ? 0.25 : 0.25 * std::sin (2 * M_PI * frequency * position / 48000.0);
            f.input (0)[i] = f.input (1)[i] = static_cast<float> (v);
        }
        EXPECT_EQ (f.process (2048), 1);
    }
    // Leaving out the first 128 frames keeps 1920, which is 40 ms at 48 kHz: exactly 40 periods of
    // 1000 Hz or 20 of 500 Hz, so no partial period skews the sums.
    for (int i = 128; i < 2048; ++i)
    {
        sum += f.output (0)[i] * f.output (0)[i];
        // Only the last block is still in the buffers, so input and output are summed over the
        // same frames.
        reference += f.input (0)[i] * f.input (0)[i];
    }
    // The sums are energies, hence 10 and not 20. An output of pure zeros gives minus infinity,
    // which still passes a "less than -60" check.
    return 10 * std::log10 (sum / reference);
}
} // namespace

TEST (EqPlainFunctions, RackmondExportsTheTwelveUnmangled)
{
    // Imported symbols have no address column, so without --defined-only their lines would throw
    // the three-field reading below out of step.
    const auto result = tovel_test::runProgram ({ "nm", "-D", "--defined-only", std::string (TOVEL_BIN_DIR) + "/rackmond" });
    ASSERT_EQ (result.exitCode, 0) << result.err;
    std::set<std::string> text;
    std::istringstream lines (result.out);
    std::string address, type, name;
    while (lines >> address >> type >> name)
        if (type == "T")
            text.insert (name);
    for (const auto& wanted : g_names)
        EXPECT_TRUE (text.count (wanted)) << wanted << " is not a defined function in rackmond's dynamic symbols";
}

TEST (EqPlainFunctions, EdgeCasesThroughDlsym)
{
    const auto f = loadFunctions();
    ASSERT_NE (f.process, nullptr);
    // The functions take no engine argument, so their state is shared by the whole process. This
    // check has to run before anything in the process has called prepare successfully.
    EXPECT_EQ (f.process (0), 0) << "not prepared yet";
    EXPECT_EQ (f.abi(), 1);
    EXPECT_EQ (f.capacity(), 2048);
    struct Case
    {
        const char* name;
        int result, expected;
    };
    // The calls run while the table is being filled, from top to bottom. The good rate therefore
    // comes before the 2049 and -1 frame cases, which would otherwise be refused just for want of
    // a prepared engine.
    const std::vector<Case> cases {
        { "band 8 is refused", f.band (8, 0, 12, 1, 1000, 0, 1), 0 },
        { "type 6 is refused", f.band (0, 6, 12, 1, 1000, 0, 1), 0 },
        { "band 7 type 5 is taken", f.band (7, 5, 12, 0, 1000, 0, 1), 1 },
        { "rate 7999 is refused", f.prepare (7999), 0 },
        { "rate 192001 is refused", f.prepare (192001), 0 },
        { "NaN rate is refused", f.prepare (NAN), 0 },
        { "rate 48000 prepares", f.prepare (48000), 1 },
        { "2049 frames are refused", f.process (2049), 0 },
        { "-1 frames are refused", f.process (-1), 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.result, c.expected) << c.name;
    EXPECT_EQ (f.input (2), nullptr);
    EXPECT_EQ (f.output (2), nullptr);
    EXPECT_NE (f.input (1), nullptr);
    // The 7 is a marker: a zero-frame call that cleared or rewrote the buffer would wipe it out.
    f.output (0)[0] = 7;
    EXPECT_EQ (f.process (0), 1);
    EXPECT_EQ (f.output (0)[0], 7.0f) << "0 frames writes nothing";
}

TEST (EqPlainFunctions, BandsAreHeardOnlyAfterACommitAndResetSkipsTheGlide)
{
    const auto f = loadFunctions();
    ASSERT_EQ (f.prepare (48000), 1);
    ASSERT_EQ (f.band (0, 0, 12, 1, 1000, 12, 1), 1);
    EXPECT_NEAR (levelDb (f, 1000, 4), 0, 0.01) << "a band change without a commit has no effect";
    // Band 0 still holds the uncommitted 12 dB setting, and reset takes it up with no commit in
    // between.
    f.reset();
    // The first block after reset is already at the new level: no 30 ms glide.
    EXPECT_NEAR (levelDb (f, 1000, 1), 12, 0.05);

    // Slope 24 gives a peaking band one section and a high-pass two.
    f.band (0, 0, 24, 1, 1000, 6, 1);
    f.commit (0, 8, 1, 0);
    // Four blocks are 8192 frames, about 171 ms, so the 30 ms glide is long over in the last 40 ms
    // that levelDb measures.
    EXPECT_NEAR (levelDb (f, 1000, 4), 6, 0.05);
    f.band (0, 3, 24, 1, 1000, 0, 1);
    f.commit (0, 8, 1, 0);
    // The expected level is that of a fourth-order Butterworth high-pass, with both frequencies
    // put through the tangent of the bilinear transform. The ratio is about 0.4995, its power -8
    // about 258, and the level at 500 Hz about -24.1 dB.
    const double ratio = std::tan (M_PI * 500 / 48000) / std::tan (M_PI * 1000 / 48000);
    EXPECT_NEAR (levelDb (f, 500, 6), -10 * std::log10 (1 + std::pow (ratio, -8)), 0.05);
}

TEST (EqPlainFunctions, SoloOfEightOrMoreIsNone)
{
    const auto f = loadFunctions();
    ASSERT_EQ (f.prepare (48000), 1);
    struct Case
    {
        const char* name;
        unsigned solo;
        double expectedDb;
    };
    // A DC input: the output gain when nothing is soloed; the band-pass of band 0 removes DC.
    for (const auto& c : std::vector<Case> { { "solo 8 is none", 8, -6 }, { "solo 4294967295 is none", 4294967295u, -6 } })
    {
        f.commit (0, c.solo, 1, -6);
        EXPECT_NEAR (levelDb (f, 0, 2), c.expectedDb, 0.01) << c.name;
    }
    f.commit (0, 0, 1, -6);
    // The -6 dB output gain alone could not reach -60 dB, so passing shows that the band-pass is
    // really in the path.
    EXPECT_LT (levelDb (f, 0, 4), -60) << "solo 0 listens to band 0's band-pass";
}

TEST (EqPlainFunctions, MetersAndFaults)
{
    const auto f = loadFunctions();
    ASSERT_EQ (f.prepare (48000), 1);
    f.commit (0, 8, 1, 0);
    f.input (0)[0] = -0.75f;
    // One bad sample on one channel must count as one fault and come out as 0, while the left
    // channel is metered as usual.
    f.input (1)[0] = NAN;
    ASSERT_EQ (f.process (1), 1);
    EXPECT_EQ (f.faults(), 1u);
    EXPECT_EQ (f.output (1)[0], 0.0f);
    // Meters hold magnitudes, so -0.75 reads as 0.75. Slot 1 stays at 0 because the NaN must not
    // get into a peak.
    EXPECT_FLOAT_EQ (f.meters()[0], 0.75f);
    EXPECT_FLOAT_EQ (f.meters()[2], 0.75f);
    EXPECT_EQ (f.meters()[1], 0.0f);
    f.clearMeters();
    EXPECT_EQ (f.meters()[0], 0.0f);
    ASSERT_EQ (f.prepare (44100), 1);
    // A successful prepare also starts the fault count again from zero.
    EXPECT_EQ (f.faults(), 0u);
}
