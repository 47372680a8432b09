// Rack settings defaults and the two rack-text readers.
#include "rackmond/dsp/NativeMonitorEq.h"
#include "rackmond/dsp/NativeRackText.h"
#include "test_support/NativeRackFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using rack_fixtures::writeChain;
using rack_fixtures::writeRack;

// Checks the defaults of a rack, the accepted ranges of its EQ, and which texts readNativeChain
// and readNativeRack accept. The small builders make devices in memory, writeChain and writeRack
// turn them into text, and the readers parse that text into a NativeChainSettings; broken inputs
// are often made by splicing tokens into such a text. Chain text gives a device an id and then its
// EQ body, while rack text puts a kind between the two. The writer's sidechain argument and the
// reader's must agree, because it decides whether the sidechain source is among the tokens. The
// tests share no state.
NativeChainDevice eqDevice (std::uint64_t id)
{
    NativeChainDevice d;
    d.id = id;
    return d;
}

// Kind 1 selects the compressor body. The external flag and the source are set independently, so a
// test can build a contradictory pair such as source 42 with no external key.
NativeChainDevice compressorDevice (std::uint64_t id, bool external = false, std::uint64_t source = 0)
{
    NativeChainDevice d;
    d.id = id;
    d.kind = 1;
    d.compressor.externalSidechain = external;
    d.sidechainSource = source;
    return d;
}

// Kind 2 is the one a rack reader refuses unless its allowTune argument is true.
NativeChainDevice tuneDevice (std::uint64_t id)
{
    NativeChainDevice d;
    d.id = id;
    d.kind = 2;
    return d;
}

// Copies the devices into the fixed array from slot 0 and sets count to match. Slots past count
// keep their defaults. The array holds no more than the readers' limit requires, so pass short
// lists: a count of 9 is already refused in text.
NativeChainSettings rackOf (std::vector<NativeChainDevice> devices)
{
    NativeChainSettings s;
    s.count = static_cast<std::uint32_t> (devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i)
        s.devices[i] = devices[i];
    return s;
}

// Applies the change to a default EQ and wraps it as a one-device rack with a non-zero id, so a
// refusal by the reader comes from the EQ values and not from the id.
NativeChainSettings withEq (std::function<void (MonitorEqSettings&)> change)
{
    auto d = eqDevice (5);
    change (d.eq);
    return rackOf ({ d });
}
} // namespace

// A new default here changes what a fresh device does: an EQ starts bypassed with its bands
// disabled, so adding one leaves the sound alone until it is switched on.
TEST (RackSettings, DefaultsAreThoseTheEngineRelies)
{
    NativeChainSettings s;
    EXPECT_EQ (s.revision, 0u);
    EXPECT_EQ (s.count, 0u);
    // Walks the whole array although count is 0, since the slots beyond count must hold defaults
    // as well.
    for (const auto& d : s.devices)
    {
        EXPECT_EQ (d.id, 0u);
        EXPECT_EQ (d.kind, 0u);
        EXPECT_EQ (d.sidechainSource, 0u);
        EXPECT_EQ (d.eq.outputGainDb, 0.0);
        EXPECT_TRUE (d.eq.bypass);
        EXPECT_EQ (d.eq.soloBand, -1);
        for (const auto& b : d.eq.bands)
        {
            EXPECT_EQ (b.type, 0);
            EXPECT_EQ (b.frequency, 1000.0);
            EXPECT_EQ (b.gainDb, 0.0);
            EXPECT_EQ (b.q, 1.0);
            EXPECT_EQ (b.slope, 12);
            EXPECT_FALSE (b.enabled);
        }
        EXPECT_EQ (d.compressor.thresholdDb, -18.0);
        EXPECT_EQ (d.compressor.sidechainFilterHz, 80.0);
        EXPECT_TRUE (d.compressor.rmsDetection);
        EXPECT_TRUE (d.compressor.listenAllowed);
        EXPECT_FALSE (d.compressor.externalSidechain);
        EXPECT_EQ (d.tune.range, 1);
        EXPECT_EQ (d.tune.retuneMs, 35.0);
        EXPECT_EQ (d.tune.referenceHz, 440.0);
        EXPECT_TRUE (d.tune.formantCompensation);
    }
}

// The accepted ranges are output gain -24 to 12, solo band -1 to 7, type 0 to 5, frequency 20 to
// 20000, gain -24 to 24 and Q 0.1 to 18. Slope is a choice of steps rather than a range: 12, 24,
// 36 and 48 pass and 18 does not, even on a disabled band.
TEST (RackSettings, EqValidityBoundsAreInclusive)
{
    struct Case
    {
        const char* name;
        std::function<void (MonitorEqSettings&)> change;
        bool valid;
    };
    const std::vector<Case> cases {
        { "defaults are valid", [] (MonitorEqSettings&) {}, true },
        { "every bound at its end is valid", [] (MonitorEqSettings& e) {
              e.outputGainDb = 12; e.soloBand = 7;
              // The braces fill type, frequency, gain, Q, slope and enabled in declaration order.
              // This band takes the low ends of frequency, gain and Q, and the next one takes the
              // high ends.
              e.bands[0] = { 5, 20, -24, 0.1, 48, true };
              e.bands[1] = { 3, 20000, 24, 18, 36, false };
          }, true },
        { "output gain -24 is valid", [] (MonitorEqSettings& e) { e.outputGainDb = -24; }, true },
        { "output gain 12.5 fails", [] (MonitorEqSettings& e) { e.outputGainDb = 12.5; }, false },
        { "output gain NaN fails", [] (MonitorEqSettings& e) { e.outputGainDb = std::nan (""); }, false },
        { "solo band 8 fails", [] (MonitorEqSettings& e) { e.soloBand = 8; }, false },
        { "solo band -2 fails", [] (MonitorEqSettings& e) { e.soloBand = -2; }, false },
        { "slope 18 on a disabled band fails", [] (MonitorEqSettings& e) { e.bands[7].slope = 18; }, false },
        { "frequency 19.9 fails", [] (MonitorEqSettings& e) { e.bands[2].frequency = 19.9; }, false },
        { "frequency 20000.1 fails", [] (MonitorEqSettings& e) { e.bands[2].frequency = 20000.1; }, false },
        { "gain 24.5 fails", [] (MonitorEqSettings& e) { e.bands[3].gainDb = 24.5; }, false },
        { "gain -24.5 fails", [] (MonitorEqSettings& e) { e.bands[3].gainDb = -24.5; }, false },
        { "Q 0.09 fails", [] (MonitorEqSettings& e) { e.bands[4].q = 0.09; }, false },
        { "Q 18.5 fails", [] (MonitorEqSettings& e) { e.bands[4].q = 18.5; }, false },
        { "type 6 fails", [] (MonitorEqSettings& e) { e.bands[5].type = 6; }, false },
        { "type -1 fails", [] (MonitorEqSettings& e) { e.bands[5].type = -1; }, false },
        { "infinite frequency fails", [] (MonitorEqSettings& e) { e.bands[0].frequency = INFINITY; }, false },
    };
    for (const auto& c : cases)
    {
        // Starting from defaults for each case leaves the one change as the only possible reason
        // for a refusal.
        MonitorEqSettings eq;
        c.change (eq);
        EXPECT_EQ (NativeMonitorEq::valid (eq), c.valid) << c.name;
        // The same bound holds in the text.
        std::istringstream text (writeChain (withEq (c.change)));
        NativeChainSettings out;
        // The NaN gain and the infinite frequency are checked through valid() alone, because
        // stream extraction has no portable way to read such values back from text.
        if (! std::isnan (eq.outputGainDb) && ! std::isinf (eq.bands[0].frequency))
        {
            EXPECT_EQ (readNativeChain (text, out), c.valid) << c.name << " (text)";
        }
    }
}

// Each case pins one rule: count at most 8, ids unique and between 1 and 2^53 - 1, flags 0 or 1, a
// kind the caller allows, and nothing but whitespace after the last field. Cases start from bodies
// the writer made, so a new field in the format reaches them without edits here.
TEST (RackText, ReadersFollowTheTokenRules)
{
    // The prefix cut off is the count and the id, four characters as both are one digit. The rest
    // starts with the output gain and the bypass flag, "0 1".
    const std::string eqBody = writeChain (rackOf ({ eqDevice (1) })).substr (4); // after "1 1 "
    // Rack text has the kind as a third number, so six characters go: "1 1 1 " here and "1 1 2 "
    // for the tune body below.
    const std::string compBody = writeRack (rackOf ({ compressorDevice (1) }), false).substr (6);
    const std::string tuneBody = writeRack (rackOf ({ tuneDevice (1) }), false).substr (6);

    enum Reader { Chain, Rack };
    struct Case
    {
        const char* name;
        Reader reader;
        std::string text;
        // The two allow flags reach readNativeRack only; chain cases ignore them.
        bool allowTune;
        bool allowSidechain;
        bool result;
        std::function<void (const NativeChainSettings&)> check;
    };
    // The inner lambda captures n by value because it outlives this call inside the case table.
    const auto countIs = [] (std::uint32_t n) { return [n] (const NativeChainSettings& s) { EXPECT_EQ (s.count, n); }; };
    // Splices replace leading characters of a body. For bypass 2, "1 1 0 2" supplies count, id,
    // gain and flag, and substr (3) drops the old "0 1". For tune key 12, substr (1) drops the
    // one-digit key. These offsets hold only while the defaults print as single digits.
    const std::vector<Case> cases {
        { "count 0 alone is an empty rack", Chain, "0", false, false, true, countIs (0) },
        { "count 0 with trailing spaces and newline", Rack, "0 \n ", false, false, true, countIs (0) },
        { "count 0 followed by a token fails", Chain, "0 0", false, false, false, nullptr },
        { "count 9 fails", Rack, "9", true, true, false, nullptr },
        { "negative count wraps and fails", Rack, "-1", true, true, false, nullptr },
        { "empty text fails", Chain, "", false, false, false, nullptr },
        { "whitespace only fails", Rack, "  \n", false, false, false, nullptr },
        { "EQ rack followed by a newline", Chain, "1 1 " + eqBody + "\n", false, false, true, countIs (1) },
        { "EQ rack followed by another number fails", Chain, "1 1 " + eqBody + " 0", false, false, false, nullptr },
        { "EQ rack short of one field fails", Chain, "1 1 " + eqBody.substr (0, eqBody.size() - 2), false, false, false, nullptr },
        { "id 0 fails", Chain, "1 0 " + eqBody, false, false, false, nullptr },
        { "id 2^53 fails", Chain, "1 9007199254740992 " + eqBody, false, false, false, nullptr },
        { "id -1 fails", Rack, "1 -1 0 " + eqBody, false, false, false, nullptr },
        { "id 2^53-1 is accepted", Chain, "1 9007199254740991 " + eqBody, false, false, true,
          [] (const NativeChainSettings& s) { EXPECT_EQ (s.devices[0].id, 9007199254740991ull); } },
        { "id beyond 64 bits fails", Rack, "1 99999999999999999999 0 " + eqBody, false, false, false, nullptr },
        { "duplicate ids fail (chain)", Chain, "2 4 " + eqBody + " 4 " + eqBody, false, false, false, nullptr },
        { "duplicate ids fail (rack)", Rack, "2 4 0 " + eqBody + " 4 1 " + compBody, false, false, false, nullptr },
        { "distinct ids pass", Rack, "2 4 0 " + eqBody + " 5 1 " + compBody, false, false, true, countIs (2) },
        { "EQ bypass 2 fails", Chain, "1 1 0 2" + eqBody.substr (3), false, false, false, nullptr },
        { "kind 2 without tune allowed fails", Rack, "1 3 2 " + tuneBody, false, true, false, nullptr },
        { "kind 2 with tune allowed", Rack, "1 3 2 " + tuneBody, true, false, true,
          [] (const NativeChainSettings& s) { EXPECT_EQ (s.devices[0].kind, 2u); } },
        { "kind 3 always fails", Rack, "1 3 3 " + eqBody, true, true, false, nullptr },
        { "kind -1 fails", Rack, "1 3 -1 " + eqBody, true, true, false, nullptr },
        { "tune scale 4 fails", Rack, "1 3 2 0 4" + tuneBody.substr (3), true, false, false, nullptr },
        { "tune scale -1 fails", Rack, "1 3 2 0 -1" + tuneBody.substr (3), true, false, false, nullptr },
        { "tune key 12 is read but fails validity", Rack, "1 3 2 12" + tuneBody.substr (1), true, false, false, nullptr },
        { "a number with trailing letters fails", Rack, "1 3 1 " + compBody + "x", false, false, false, nullptr },
        { "an overflowing real fails", Chain, "1 1 1e999" + eqBody.substr (1), false, false, false, nullptr },
    };
    for (const auto& c : cases)
    {
        std::istringstream text (c.text);
        NativeChainSettings out;
        // A value no reader would produce, so the check below proves that a successful read sets
        // the revision to 0 instead of leaving it untouched.
        out.revision = 77;
        const bool read = c.reader == Chain ? readNativeChain (text, out) : readNativeRack (text, out, c.allowTune, c.allowSidechain);
        EXPECT_EQ (read, c.result) << c.name;
        if (read)
        {
            EXPECT_EQ (out.revision, 0u) << c.name;
        }
        // Refused cases carry a null check, and calling an empty std::function throws. Nothing is
        // asserted about the contents of out after a refusal.
        if (read && c.check)
            c.check (out);
    }
}

// The external flag needs a reader that allows sidechains, and a non-zero source needs the
// external flag. The reverse is allowed: an external key with source 0 is read as it stands.
TEST (RackText, SidechainFlagAndSourceRules)
{
    struct Case
    {
        const char* name;
        bool external;
        std::uint64_t source;
        bool allowSidechain;
        bool result;
    };
    const std::vector<Case> cases {
        { "external key without sidechain allowed fails", true, 0, false, false },
        { "no key without sidechain allowed passes", false, 0, false, true },
        { "external key with source 0 is accepted", true, 0, true, true },
        { "external key with a source is accepted", true, 42, true, true },
        { "a source without the external flag fails", false, 42, true, false },
        { "no key and no source passes", false, 0, true, true },
        { "source 2^53 fails", true, 9007199254740992ull, true, false },
    };
    for (const auto& c : cases)
    {
        // Writer and reader get the same allowSidechain, so a refusal comes from the values and
        // not from a token too many or too few.
        std::istringstream text (writeRack (rackOf ({ compressorDevice (9, c.external, c.source) }), c.allowSidechain));
        NativeChainSettings out;
        EXPECT_EQ (readNativeRack (text, out, true, c.allowSidechain), c.result) << c.name;
        if (c.result)
        {
            EXPECT_EQ (out.devices[0].sidechainSource, c.source) << c.name;
        }
    }
    // Without the flag the source is not in the text at all: one more number is left over.
    std::istringstream extra (writeRack (rackOf ({ compressorDevice (9) }), true));
    NativeChainSettings out;
    EXPECT_FALSE (readNativeRack (extra, out, true, false));
}

// A value outside its range must fail the read even when all its tokens parse. Look-ahead 10 and
// vibrato 200 are accepted upper ends.
TEST (RackText, CompressorAndTuneRangesAreChecked)
{
    struct Case
    {
        const char* name;
        std::function<void (NativeChainDevice&)> change;
        bool result;
    };
    const std::vector<Case> cases {
        { "compressor ratio 0.5 fails", [] (NativeChainDevice& d) { d.compressor.ratio = 0.5; }, false },
        { "compressor look-ahead 10 passes", [] (NativeChainDevice& d) { d.compressor.lookaheadMs = 10; }, true },
        { "compressor look-ahead 10.5 fails", [] (NativeChainDevice& d) { d.compressor.lookaheadMs = 10.5; }, false },
        { "tune reference 481 fails", [] (NativeChainDevice& d) { d.kind = 2; d.tune.referenceHz = 481; }, false },
        { "tune vibrato 200 passes", [] (NativeChainDevice& d) { d.kind = 2; d.tune.vibratoPercent = 200; }, true },
    };
    for (const auto& c : cases)
    {
        // The tune cases switch kind to 2, which makes the writer emit the tune body; the
        // compressor fields then no longer reach the text.
        auto device = compressorDevice (3);
        c.change (device);
        std::istringstream text (writeRack (rackOf ({ device }), false));
        NativeChainSettings out;
        EXPECT_EQ (readNativeRack (text, out, true, false), c.result) << c.name;
    }
}

// Many values sit at the ends of their ranges, such as reference 400 and output -24, and differ
// from the defaults, so a skipped or swapped field would show.
TEST (RackText, RoundTripThroughTheWriter)
{
    auto eq = eqDevice (11);
    eq.eq.outputGainDb = -3.25;
    eq.eq.bypass = false;
    eq.eq.soloBand = 2;
    eq.eq.bands[2] = { 1, 123.5, -6.5, 0.707, 24, true };
    eq.eq.bands[7] = { 4, 15000, 3, 2.5, 48, true };
    auto comp = compressorDevice (12, true, 99);
    // Filled by position. Inserting or reordering members of the compressor struct changes what
    // these numbers mean without a compile error where the types still fit.
    comp.compressor = { -30, 8, 0, 0.1, 2000, -20, 35, 50, 7.5, 2000, false, true, true, true, true, true, true };
    auto tune = tuneDevice (13);
    tune.tune.key = 7;
    tune.tune.scale = 3;
    tune.tune.range = 2;
    tune.tune.notes = { true, false, true, false, true, true, false, true, false, true, false, false };
    tune.tune.quality = true;
    tune.tune.formantCompensation = false;
    tune.tune.retuneMs = 0;
    tune.tune.amountPercent = 80;
    tune.tune.humanizePercent = 0;
    tune.tune.toleranceCents = 100;
    tune.tune.formantShiftSemitones = -12;
    tune.tune.pitchOffsetSemitones = 12;
    tune.tune.vibratoPercent = 0;
    tune.tune.sensitivity = 100;
    tune.tune.referenceHz = 400;
    tune.tune.outputDb = -24;
    tune.tune.bypass = true;
    const auto rack = rackOf ({ eq, comp, tune });

    std::istringstream text (writeRack (rack, true));
    NativeChainSettings out;
    ASSERT_TRUE (readNativeRack (text, out, true, true));
    // Stops the test here on a wrong count, as the lines below index the devices read.
    ASSERT_EQ (out.count, 3u);
    // listenAllowed is not in the text: it keeps its default, as in the record written.
    EXPECT_EQ (writeRack (out, true), writeRack (rack, true));
    EXPECT_TRUE (out.devices[1].compressor.listenAllowed);
    // Compared directly as well, since equal texts say nothing about a field that the writer
    // leaves out.
    EXPECT_EQ (out.devices[2].tune.notes, tune.tune.notes);

    std::istringstream chainText (writeChain (rackOf ({ eq, eqDevice (14) })));
    // Reads into the same object, which still holds three devices, so the reader must bring count
    // down to 2 for the texts to match.
    ASSERT_TRUE (readNativeChain (chainText, out));
    EXPECT_EQ (writeChain (out), writeChain (rackOf ({ eq, eqDevice (14) })));
}
