/*
 * Turns one text request into at most one change of the native Studio engine, and writes the
 * engine's state as JSON. applyNativeStudioCommand looks up the action word in a table, tests the
 * row's reach against the driver's state, and lets the row's function parse the remaining fields.
 * The parsers fill local values and check the end of the text before they hand anything on, so a
 * malformed request stops before the engine is touched. Refusals travel back as sentences, with
 * the empty string for success. The status writers read the driver's owned session, attached or
 * not, and fall back to default values when there is none.
 */
#include "rackmond/studio/NativeStudioCommands.h"

#include "rackmond/base/HostJsonWriter.h"
#include "rackmond/dsp/NativeChainTelemetry.h"
#include "rackmond/dsp/NativeRackText.h"
#include "rackmond/studio/NativeStudioDriverSession.h"
#include "rackmond/studio/NativeStudioRecordingSession.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <vector>

namespace
{
// 2^53 - 1 = 9007199254740991: up to here a double holds each integer exactly, so an id written as
// a JSON number survives a reader that keeps numbers as doubles.
constexpr uint64_t maxLaneId = (uint64_t (1) << 53) - 1;
// Every track node, send A, send B and the master.
constexpr uint32_t maxAnalysisTargets = NativeMixerGraph::stripCount;

/** One field by stream extraction; an unsigned one refuses a leading minus sign. */
template <typename T>
bool readField (std::istream& in, T& value)
{
    // Extraction would turn "-1" into 4294967295 for a 32-bit field instead of failing. White
    // space has to go first because peek does not skip it, and " -1" would slip through.
    if constexpr (std::is_unsigned_v<T>)
    {
        in >> std::ws;
        if (in.peek() == '-')
        {
            // The failed state makes later extractions fail too, until someone clears it. The
            // minus sign itself stays unread.
            in.setstate (std::ios::failbit);
            return false;
        }
    }
    return static_cast<bool> (in >> value);
}

// Goes through an integer so that "2" or "-1" is refused rather than taken as true. The flag keeps
// its value on failure.
bool readFlag (std::istream& in, bool& flag)
{
    int32_t value = 0;
    if (! readField (in, value) || (value != 0 && value != 1))
        return false;
    flag = value == 1;
    return true;
}

/** True when nothing but white space follows. */
bool atEnd (std::istream& in)
{
    in >> std::ws;
    // After a last number that ends the text the stream is already at its end, and this still
    // returns true. Callers test it after their reads have succeeded.
    return in.eof();
}

/** The node a target word and lane id name: "track" with a track node's lane, or a bus with lane
    0; null otherwise and while the mixer is not prepared. */
NativeMixerGraph::Node* targetNode (NativeMixerGraph& mixer, const std::string& target, uint64_t lane)
{
    // The lane 0 rule for buses gives each node a single spelling: "master 0" names the master,
    // while "master 7" names nothing.
    if (! mixer.isPrepared())
        return nullptr;
    if (target == "track")
        return mixer.findTrack (lane);
    if (lane != 0)
        return nullptr;
    if (target == "sendA")
        return &mixer.sendA();
    if (target == "sendB")
        return &mixer.sendB();
    if (target == "master")
        return &mixer.master();
    return nullptr;
}

// Takes a count and then that many ids, so "2 7 9" asks for lanes 7 and 9 in that order. Rate and
// generation come from the caller, not from the text. Repeated ids are not looked for here; the
// list goes to the driver, which puts it to the engine's accepts check.
std::string configure (NativeStudioDriver& driver, std::istream& in, double rate, uint64_t generation,
                       NativeStudioDriver::SendEffectsFactory factory)
{
    uint32_t count = 0;
    // The count is bounded before it sizes the vector, so a huge number in the text cannot cause a
    // huge allocation.
    if (! readField (in, count) || count < 1 || count > NativeStudioEngine::maxLanes)
        return "invalid lane count";
    std::vector<uint64_t> ids (count);
    for (auto& id : ids)
        if (! readField (in, id) || id < 1 || id > maxLaneId)
            return "invalid lane identity";
    if (! atEnd (in))
        return "unexpected configure data";
    // The driver gives one false for several causes, a failed allocation among them, so the
    // sentence names the ones a caller can act on.
    if (! driver.configure (rate, generation, ids, 0, factory))
        return "stop and retire the prior session or check lane identities/device rate";
    return {};
}

// The list is the complete set of racks to analyse, not a change to it: listed racks are switched
// on and the others off. "2 track 7 master 0" leaves just lane 7 and the master on, and "0"
// switches all off. The whole list is checked before the first rack is switched.
std::string analysis (NativeMixerGraph& mixer, std::istream& in)
{
    uint32_t count = 0;
    if (! readField (in, count) || count > maxAnalysisTargets)
        return "invalid analysis count";
    // Racks are remembered by address. The bound on count keeps the index inside this fixed array.
    std::array<const NativeDeviceChain*, maxAnalysisTargets> listed {};
    for (uint32_t i = 0; i < count; ++i)
    {
        std::string target;
        uint64_t lane = 0;
        if (! (in >> target) || ! readField (in, lane))
            return "invalid analysis target";
        const auto* node = targetNode (mixer, target, lane);
        // Searches just the i entries filled so far; finding the rack among them means the same
        // node was named twice.
        if (node == nullptr || std::find (listed.begin(), listed.begin() + i, &node->rack) != listed.begin() + i)
            return "invalid or duplicate analysis target";
        listed[i] = &node->rack;
    }
    if (! atEnd (in))
        return "unexpected analysis data";
    // Reached unprepared only with an empty list, since targetNode finds nothing then. There is no
    // rack to switch off, so the request succeeds.
    if (! mixer.isPrepared())
        return {};
    const auto set = [&] (NativeDeviceChain& rack) {
        rack.setAnalysisEnabled (std::find (listed.begin(), listed.begin() + count, &rack) != listed.begin() + count);
    };
    for (size_t t = 0; t < mixer.trackCount(); ++t)
        set (mixer.track (t).rack);
    set (mixer.sendA().rack);
    set (mixer.sendB().rack);
    set (mixer.master().rack);
    return {};
}

// Reads the revision and seven parameters in the order below. No ranges are tested here;
// publishSends decides whether the settings are taken.
std::string sends (NativeMixerGraph& mixer, std::istream& in)
{
    NativeSendSettings s;
    // The text has no field for this, so a "sends" request asks for enabled effects.
    s.enabled = true;
    if (! readField (in, s.revision) || ! readField (in, s.reverbSize) || ! readField (in, s.reverbDecay)
        || ! readField (in, s.reverbDamping) || ! readField (in, s.reverbWidth) || ! readField (in, s.delayTime)
        || ! readField (in, s.delayFeedback) || ! readField (in, s.delayTone) || ! atEnd (in))
        return "invalid send parameters";
    return mixer.publishSends (s) ? "" : "invalid sends or unavailable/full send processors";
}

std::string limit (NativeOutputLimiter& limiter, std::istream& in)
{
    float ceiling = 0.0f, release = 0.0f;
    int32_t mode = 0;
    // The ceiling test is written as a negated range because comparisons with NaN are false: NaN
    // fails the range and is refused. The release only has to be finite.
    if (! readField (in, ceiling) || ! readField (in, release) || ! readField (in, mode) || ! atEnd (in)
        || (mode != 1 && mode != 2) || ! (ceiling >= -60.0f && ceiling <= 0.0f) || ! std::isfinite (release))
        return "invalid output limiter settings";
    // Each setting is an atomic the audio thread picks up at its next block.
    limiter.setSettings (ceiling, release, mode);
    return {};
}

// Lanes are matched by position, not by id: the first group of fields goes to lane index 0. Each
// group is left, right, armed and monitor, followed by gain and pan when withMix is set.
std::string routes (NativeStudioEngine& engine, std::istream& in, bool withMix)
{
    NativeStudioEngine::Routes snapshot;
    uint32_t count = 0;
    // The count must equal the engine's lane count, so a snapshot covers all lanes and the index
    // below stays in range.
    if (! readField (in, snapshot.revision) || ! readField (in, count) || count != engine.laneCount())
        return "invalid route snapshot";
    for (uint32_t l = 0; l < count; ++l)
    {
        auto& route = snapshot.lanes[l];
        // Read as signed so that the range test sees a negative value as such; only 0, 1 and 2 get
        // through to the unsigned field.
        int32_t monitor = 0;
        if (! readField (in, route.left) || ! readField (in, route.right) || ! readFlag (in, route.armed)
            || ! readField (in, monitor) || monitor < 0 || monitor > 2)
            return "invalid input route";
        route.monitor = (uint32_t) monitor;
        // Without the mix form, gain and pan keep the defaults of a fresh Routes value, not the
        // ones published before.
        if (withMix && (! readField (in, route.gain) || ! readField (in, route.pan)))
            return "invalid input mix";
    }
    // The end test stands first, so text with trailing data is refused before publishRoutes is
    // called.
    if (! atEnd (in) || ! engine.publishRoutes (snapshot))
        return "invalid routes or full control queue";
    return {};
}

// Chooses who receives the command: a recording session that is not idle takes it over, otherwise
// it goes straight to the owned engine session.
std::string transport (NativeStudioDriver::Session& owned, std::istream& in, NativeStudioDriver& driver,
                       NativeStudioRecordingSession* session)
{
    // A fresh command, so the members that the text does not carry keep their defaults.
    NativeTransport::Command command;
    if (! readNativeStudioTransport (in, command))
        return "invalid transport";
    if (session != nullptr && session->state.load() != NativeStudioRecordingSession::idle)
        return session->transport (driver, command) ? "" : "native take is finalizing or transport is invalid/full";
    // No take is pending at this point, so a command with the recording flag has nothing to record
    // into and is refused.
    if (command.recording)
        return "start a native take before recording transport";
    return owned.publishTransport (command) ? "" : "invalid transport or full control queue";
}

// Six fields in this order. The chain stops at the first bad one and leaves the strip partly
// filled, so callers read into a snapshot they drop on failure.
bool readStrip (std::istream& in, NativeMixerGraph::Strip& strip)
{
    return readField (in, strip.gain) && readField (in, strip.pan) && readField (in, strip.sendA)
        && readField (in, strip.sendB) && readFlag (in, strip.mute) && readFlag (in, strip.solo);
}

// After revision and count come the strips for the lanes, send A, send B and the master. With two
// lanes that is 2 + 5 * 6 = 32 numbers.
std::string mix (NativeStudioEngine& engine, std::istream& in)
{
    NativeMixerGraph::Mix snapshot;
    uint32_t count = 0;
    if (! readField (in, snapshot.revision) || ! readField (in, count) || count != engine.laneCount())
        return "invalid mix snapshot";
    for (uint32_t l = 0; l < count; ++l)
        if (! readStrip (in, snapshot.strips[l]))
            return "invalid track strip";
    // In the text these follow the last lane directly, however many lanes there are; the named
    // indexes decide their place in the snapshot.
    if (! readStrip (in, snapshot.strips[NativeMixerGraph::sendAStrip])
        || ! readStrip (in, snapshot.strips[NativeMixerGraph::sendBStrip]))
        return "invalid send strip";
    if (! readStrip (in, snapshot.strips[NativeMixerGraph::masterStrip]))
        return "invalid master strip";
    if (! atEnd (in) || ! engine.mixer().publishMix (snapshot))
        return "invalid mix or full control queue";
    return {};
}

// The rack text is parsed before the target is resolved, so a request wrong in both is reported as
// an invalid rack.
std::string rack (NativeMixerGraph& mixer, std::istream& in, bool graph)
{
    std::string target;
    uint64_t lane = 0, revision = 0;
    if (! (in >> target) || ! readField (in, lane) || ! readField (in, revision))
        return "invalid rack target";
    NativeChainSettings settings;
    if (! readNativeRack (in, settings, true, graph))
        return "invalid rack";
    // Set after the parse, so the revision from the head of the request is the one that counts.
    settings.revision = revision;
    const char* const refused = "invalid rack target or full control queue";
    // A track is addressed by lane id through the mixer; a bus rack is published directly on its
    // node, which is why the slot count is tested here for buses.
    if (target == "track")
        return mixer.setTrackChain (lane, settings) ? "" : refused;
    auto* node = targetNode (mixer, target, lane);
    if (node == nullptr || settings.count > NativeDeviceChain::slotCount || ! node->rack.publish (settings))
        return refused;
    return {};
}

// A missing meter is written as a default frame, so the reply keeps the same members whether or
// not an engine exists.
void writeMeter (HostJsonWriter& w, NativeStereoMeter* meter, uint64_t generation, uint64_t frame, uint64_t maxAge)
{
    writeNativeStudioMeter (w, meter != nullptr ? meter->read (generation, frame, maxAge) : NativeMeterFrame {});
}

// ---- Actions ------------------------------------------------------------------------------------
// One row per action word: what it may reach and what it does with the fields after it.

struct StudioRequest
{
    // The references point at the caller's objects and last for one applyNativeStudioCommand call;
    // a row must not keep them.
    NativeStudioDriver& driver;
    std::istream& in;
    double rate;
    uint64_t generation;
    // May be null, which counts as no pending take.
    NativeStudioRecordingSession* session;
    NativeStudioDriver::SendEffectsFactory factory;

    // Dereferences the owned session without a test. Rows may call it only when their reach is
    // engine, because that is where its presence has been checked.
    NativeStudioEngine& engine() { return driver.owned->engine; }
};

enum class StudioReach
{
    /** Replaces or releases the engine: refused while a native take is pending. */
    lifecycle,
    /** Needs no engine. */
    driver,
    /** Works on the configured engine. */
    engine,
};

// The function is a plain pointer, so the table's lambdas can capture nothing and get all they
// need from the request.
struct StudioAction
{
    std::string_view word;
    StudioReach reach;
    std::string (*apply) (StudioRequest& r);
};

// Words must be unique: the lookup runs through the whole table, and a later duplicate would win.
const StudioAction studioActions[] = {
    { "configure", StudioReach::lifecycle,
      [] (StudioRequest& r) { return configure (r.driver, r.in, r.rate, r.generation, r.factory); } },
    { "activate", StudioReach::lifecycle,
      [] (StudioRequest& r) -> std::string {
          // Tested before the driver is called, as in the rows below, so "activate x" attaches
          // nothing.
          if (! atEnd (r.in))
              return "unexpected activate data";
          return r.driver.activate() ? "" : "no unused prepared engine";
      } },
    { "stop", StudioReach::driver,
      [] (StudioRequest& r) -> std::string {
          if (! atEnd (r.in))
              return "unexpected stop data";
          // Has no refusal of its own and may be repeated; as its reach is driver, it also works
          // while a take is pending.
          r.driver.stop();
          return {};
      } },
    { "release", StudioReach::lifecycle,
      [] (StudioRequest& r) -> std::string {
          if (! atEnd (r.in))
              return "unexpected release data";
          // Can fail shortly after a stop while a device block is still running; a later attempt
          // succeeds once that block has ended.
          return r.driver.release() ? "" : "stop and await the prior callback before handoff";
      } },
    { "status", StudioReach::driver, [] (StudioRequest& r) -> std::string { return atEnd (r.in) ? "" : "unexpected status data"; } },
    { "analysis_status", StudioReach::driver,
      [] (StudioRequest& r) -> std::string { return atEnd (r.in) ? "" : "unexpected status data"; } },
    { "analysis", StudioReach::engine, [] (StudioRequest& r) { return analysis (r.engine().mixer(), r.in); } },
    { "sends", StudioReach::engine, [] (StudioRequest& r) { return sends (r.engine().mixer(), r.in); } },
    { "limit", StudioReach::engine, [] (StudioRequest& r) { return limit (r.engine().limiter(), r.in); } },
    { "routes", StudioReach::engine, [] (StudioRequest& r) { return routes (r.engine(), r.in, false); } },
    { "routes_mix", StudioReach::engine, [] (StudioRequest& r) { return routes (r.engine(), r.in, true); } },
    { "transport", StudioReach::engine,
      [] (StudioRequest& r) { return transport (*r.driver.owned, r.in, r.driver, r.session); } },
    { "mix", StudioReach::engine, [] (StudioRequest& r) { return mix (r.engine(), r.in); } },
    { "rack", StudioReach::engine, [] (StudioRequest& r) { return rack (r.engine().mixer(), r.in, false); } },
    { "rack_graph", StudioReach::engine, [] (StudioRequest& r) { return rack (r.engine().mixer(), r.in, true); } },
};
} // namespace

uint64_t readNativeStudioRequestId (std::istream& in)
{
    uint64_t id = 0;
    if (readField (in, id))
        return id;
    // Without this the failed state would also block the read of the action word that follows.
    in.clear();
    return 0;
}

std::string applyNativeStudioCommand (NativeStudioDriver& driver, const std::string& request, double rate,
                                      uint64_t generation, NativeStudioRecordingSession* session,
                                      NativeStudioDriver::SendEffectsFactory factory)
{
    // Empty text leaves the word empty, which matches no row and is handled like an unknown
    // action.
    std::istringstream in (request);
    std::string word;
    in >> word;
    const StudioAction* row = nullptr;
    for (const auto& candidate : studioActions)
        if (candidate.word == word)
            row = &candidate;
    // Any state but idle counts, so a take that is still finalizing also protects the engine.
    const bool pending = session != nullptr && session->state.load() != NativeStudioRecordingSession::idle;
    if (row != nullptr && row->reach == StudioReach::lifecycle && pending)
        return "finalize the pending native take before replacing or releasing the engine";
    // An unknown word without an engine gets this answer; it is called unknown only once an engine
    // is configured.
    if ((row == nullptr || row->reach == StudioReach::engine) && driver.owned == nullptr)
        return "configure native engine first";
    if (row == nullptr)
        return "unknown native Studio action";
    StudioRequest r { driver, in, rate, generation, session, factory };
    return row->apply (r);
}

bool readNativeStudioTransport (std::istream& in, NativeTransport::Command& command)
{
    // Working on a copy carries over the members that the text lacks and drops a half-read command
    // on failure. "5 1 0 0 0 0 0 120 4 4 0" is revision 5, playing from position 0 without locate
    // or loop, at tempo 120 in 4/4, not recording.
    NativeTransport::Command c = command;
    if (! readField (in, c.revision) || ! readFlag (in, c.playing) || ! readFlag (in, c.locate)
        || ! readField (in, c.position) || ! readFlag (in, c.loop) || ! readField (in, c.loopStart)
        || ! readField (in, c.loopEnd) || ! readField (in, c.tempo) || ! readField (in, c.beatsPerBar)
        || ! readField (in, c.beatUnit) || ! readFlag (in, c.recording) || ! atEnd (in))
        return false;
    command = c;
    return true;
}

void writeNativeStudioStatus (std::ostream& out, NativeStudioDriver& driver, uint64_t generation, uint64_t frame,
                              uint64_t maxAge, bool pluginMeters)
{
    HostJsonWriter w;
    // The stream already holds an open object, so the writer starts in the middle of one.
    w.continueObject();
    writeNativeStudioStatus (w, driver, generation, frame, maxAge, pluginMeters);
    out << w.str();
}

void writeNativeStudioStatus (HostJsonWriter& w, NativeStudioDriver& driver, uint64_t generation, uint64_t frame,
                              uint64_t maxAge, bool pluginMeters)
{
    // The three pointers nest: a mixer implies an engine, and an engine implies an owned session.
    // The code below relies on that when it tests only the innermost.
    auto* owned = driver.owned.get();
    auto* engine = owned != nullptr ? &owned->engine : nullptr;
    auto* mixer = engine != nullptr && engine->mixer().isPrepared() ? &engine->mixer() : nullptr;

    const auto t = engine != nullptr ? engine->transport().readSnapshot() : NativeTransport::Snapshot {};
    w.key ("transport").beginObject()
        .key ("valid").boolean (t.valid)
        .key ("deviceFrame").integer (t.deviceFrame)
        .key ("revision").integer (t.revision)
        .key ("position").integer (t.playhead)
        .key ("playing").boolean (t.playing)
        .key ("recording").boolean (t.recording)
        .endObject();
    w.key ("mixRevision").integer (engine != nullptr ? engine->mixer().appliedMixRevision() : 0)
        .key ("clipRevision").integer (engine != nullptr ? engine->timeline().planRevisionInUse() : 0)
        .key ("routeRevision").integer (engine != nullptr ? engine->routesRevision() : 0);

    // Both flags and the frame count are taken from one read of a packed word, so they belong
    // together. The low 32 bits are the frames: a low half of 480 is written as 480, whatever the
    // bits above.
    const uint64_t word = engine != nullptr ? engine->mixer().recordingTimingWord() : 0;
    // The key leaves out the settled bit, so it stays the same when timing merely settles. It is
    // text because a 64-bit value can exceed what a double holds exactly.
    w.key ("recordingTiming").beginObject()
        .key ("valid").boolean ((word & NativeMixerGraph::timingValidBit) != 0)
        .key ("settled").boolean ((word & NativeMixerGraph::timingSettledBit) != 0)
        .key ("frames").integer (word & 0xffffffffULL)
        .key ("key").text (std::to_string (word & ~NativeMixerGraph::timingSettledBit))
        .endObject();

    w.key ("trackMeters").beginArray();
    if (owned != nullptr)
        for (uint32_t l = 0; l < owned->laneCount && l < owned->laneIds.size(); ++l)
        {
            // A lane without a mixer node is still listed, with a default meter, so the array
            // follows the configured lanes.
            const uint64_t lane = owned->laneIds[l];
            auto* node = mixer != nullptr ? mixer->findTrack (lane) : nullptr;
            w.beginObject().key ("lane").integer (lane);
            writeMeter (w.key ("meter"), node != nullptr ? &node->meter : nullptr, generation, frame, maxAge);
            w.endObject();
        }
    w.endArray();
    w.key ("sendMeters").beginArray();
    // These entries carry no name: the first is send A and the second send B.
    writeMeter (w, mixer != nullptr ? &mixer->sendA().meter : nullptr, generation, frame, maxAge);
    writeMeter (w, mixer != nullptr ? &mixer->sendB().meter : nullptr, generation, frame, maxAge);
    w.endArray();
    writeMeter (w.key ("masterMeter"), mixer != nullptr ? &mixer->master().meter : nullptr, generation, frame, maxAge);
    // This meter belongs to the engine, so it is read even when the mixer is not prepared.
    writeMeter (w.key ("outputMeter"), engine != nullptr ? &engine->outputMeter() : nullptr, generation, frame, maxAge);

    // The key is absent when telemetry is not asked for; an empty array means it was asked for but
    // no rack had anything to report.
    if (pluginMeters)
    {
        w.key ("pluginMeters").beginArray();
        const auto telemetry = [&] (NativeMixerGraph::Node& node, const char* target) {
            // The switch is the one the "analysis" action sets, so racks left out of its list do
            // not appear here.
            if (! node.rack.isAnalysisEnabled())
                return;
            w.beginObject().key ("target").text (target).key ("lane").integer (node.laneId);
            writeNativeChainTelemetry (w, node.rack, generation, frame, maxAge, maxAge);
            w.endObject();
        };
        if (mixer != nullptr)
        {
            for (uint32_t l = 0; l < owned->laneCount && l < owned->laneIds.size(); ++l)
                if (auto* node = mixer->findTrack (owned->laneIds[l]))
                    telemetry (*node, "track");
            telemetry (mixer->sendA(), "sendA");
            telemetry (mixer->sendB(), "sendB");
            telemetry (mixer->master(), "master");
        }
        w.endArray();
    }
}
