// How soon a live note reaches a page's pulled audio: the built tovel-bridge with the real rackmond
// on a private JACK server, the test synth on track "b" playing with its broadcast framed and its
// monitoring off, and one page that plays it, pulling with binary vst3_pull_audio every few
// milliseconds. Each round sends vst3_note_on and times the pulls until the first block that
// carries the note (a sample above the loudness threshold), then ends the note and waits until the
// track is silent and, on the shared engine, rendered ahead again. First on a per-track engine (the
// reference), then on the shared engine, whose lead thread renders a playing, broadcasting track
// 0.3 s ahead.
//
//   live_note_bench [--rounds N] [--quick]
//
// It prints per round the time from the note_on request to the pull that brought the first loud
// block at a position the page had not been sent yet (a page skips what re-covers positions it
// has, as the engine's own master input does), the time to the first loud block at any position,
// that block's position against the end of what had been sent before it (below it: it re-covers
// audio already sent as silence) and how far ahead the lead was; per engine the median and the
// spread; then the shared engine's median against the per-track engine's as a ratio, their
// difference in device blocks, the CPU model and the machine's load. Exits 1 when a note never
// arrives loud at a new position, the pulled audio is not whole framed blocks, or the shared
// engine's lead was not rendering the track ahead when a note came (the round would not test the
// switch back to direct rendering).

#include "test_support/CpuModel.h"
#include "bridge/server/benchmarks/bridge_bench.h"

#include <cmath>
#include <cstring>
#include <fstream>

namespace
{
using namespace bridge_bench;

constexpr size_t TVA1_HEADER = 36;
constexpr size_t BLOCK_HEADER = 12;
constexpr uint32_t MAX_BLOCK_FRAMES = 2048;
constexpr float LOUD = 0.05f;
constexpr auto PULL_EVERY = 5ms;
constexpr auto NOTE_WAIT = 3s;

template <typename T>
T read_le (const char* at)
{
    std::make_unsigned_t<T> bits = 0;
    for (size_t i = 0; i < sizeof (T); ++i)
        bits |= static_cast<std::make_unsigned_t<T>> (static_cast<unsigned char> (at[i])) << (8 * i);
    return static_cast<T> (bits);
}

using tovel_test::cpu_model;

/** The framed broadcast as the page reads it from the concatenated payloads. */
class BlockReader
{
public:
    struct Block
    {
        int64_t position = 0;
        uint32_t frames = 0;
        float peak = 0.0f;
    };

    /** Takes the next payload and returns its whole blocks; false once it is not framed blocks. */
    bool feed (std::string_view bytes, std::vector<Block>& out)
    {
        pending.append (bytes);
        size_t at = 0;
        while (pending.size() - at >= BLOCK_HEADER)
        {
            Block block;
            block.position = read_le<int64_t> (pending.data() + at);
            block.frames = read_le<uint32_t> (pending.data() + at + 8);
            if (block.frames == 0 || block.frames > MAX_BLOCK_FRAMES || block.position < 0)
                return false;
            const size_t size = BLOCK_HEADER + 8 * size_t { block.frames };
            if (pending.size() - at < size)
                break;
            for (uint32_t i = 0; i < 2 * block.frames; ++i)
            {
                float sample;
                std::memcpy (&sample, pending.data() + at + BLOCK_HEADER + 4 * size_t { i }, 4);
                if (! std::isfinite (sample))
                    return false;
                block.peak = std::max (block.peak, std::abs (sample));
            }
            out.push_back (block);
            at += size;
        }
        pending.erase (0, at);
        return true;
    }

private:
    std::string pending;
};

struct Round
{
    double ms = 0.0;       // note_on request to the pull that brought the first loud block at a new position
    double anyMs = -1.0;   // ... the first loud block at any position (-1: the same block)
    int64_t position = 0;  // the position of the first loud block
    int64_t sentEnd = 0;   // the end of the furthest block the page had been sent before it
    float peak = 0.0f;
    int64_t ahead = 0;     // frames the lead had rendered ahead of the track's position when the note came
};

struct EngineRun
{
    std::string name;
    std::vector<Round> rounds;
    uint64_t blocks = 0;
    uint32_t blockFrames = 0;
    std::string failure;
};

/** The track's statistics object. */
std::optional<json> sched_stats (Page& page)
{
    const auto [reply, took] = page.send ("vst3_sched_stats", { { "id", "b" } });
    if (! reply.value ("ok", false))
        return std::nullopt;
    const auto& data = reply["data"];
    auto parsed = data.is_string() ? json::parse (data.get<std::string>(), nullptr, false) : data;
    if (parsed.is_discarded() || ! parsed.is_object())
        return std::nullopt;
    return parsed;
}

/** One page that pulls the track's broadcast and keeps what it has been sent. */
class Player
{
public:
    explicit Player (Page& p) : page (p) {}

    /** One pull; the blocks it brought, or nothing once the stream is broken (`failure` says why). */
    std::optional<std::vector<BlockReader::Block>> pull()
    {
        const auto reply = page.send_for_frame ("vst3_pull_audio", { { "id", "b" }, { "bin", true }, { "maxBytes", 1048576 } });
        receivedAt = reply.received;
        if (! reply.frame || reply.frame->opcode != 2 || reply.frame->payload.size() < TVA1_HEADER
            || reply.frame->payload.compare (0, 4, "TVA1") != 0)
        {
            failure = "a pull did not come back as a TVA1 frame";
            return std::nullopt;
        }
        std::vector<BlockReader::Block> blocks;
        if (! reader.feed (std::string_view (reply.frame->payload).substr (TVA1_HEADER), blocks))
        {
            failure = "the pulled bytes are not whole framed blocks of finite samples";
            return std::nullopt;
        }
        return blocks;
    }

    /** Pulls for `span`; false when the stream broke. */
    bool pull_for (Clock::duration span)
    {
        const auto until = Clock::now() + span;
        while (Clock::now() < until)
        {
            const auto blocks = pull();
            if (! blocks)
                return false;
            take (*blocks);
            std::this_thread::sleep_for (PULL_EVERY);
        }
        return true;
    }

    /** Pulls until a whole `quiet` span brought no loud block; false when the stream broke or it
        never went quiet. */
    bool pull_until_quiet (Clock::duration quiet, Clock::duration limit)
    {
        const auto until = Clock::now() + limit;
        auto lastLoud = Clock::now();
        while (Clock::now() < until)
        {
            const auto blocks = pull();
            if (! blocks)
                return false;
            for (const auto& block : *blocks)
                if (block.peak > LOUD)
                    lastLoud = Clock::now();
            take (*blocks);
            if (Clock::now() - lastLoud >= quiet)
                return true;
            std::this_thread::sleep_for (PULL_EVERY);
        }
        failure = "the track did not fall silent after note_off";
        return false;
    }

    void take (const std::vector<BlockReader::Block>& blocks)
    {
        for (const auto& block : blocks)
        {
            sentEnd = std::max (sentEnd, block.position + int64_t { block.frames });
            blockFrames = block.frames;
            ++count;
        }
    }

    Page& page;
    BlockReader reader;
    Clock::time_point receivedAt;
    int64_t sentEnd = 0;
    uint32_t blockFrames = 0;
    uint64_t count = 0;
    std::string failure;
};

EngineRun run_engine (bool shared, int rounds)
{
    EngineRun run;
    run.name = shared ? "shared engine" : "per-track engine";
    RunningBridge bridge;
    if (const auto failed = bridge.start ("live note bench"); ! failed.empty())
    {
        run.failure = failed;
        return run;
    }
    Page& page = bridge.client();
    std::vector<std::pair<const char*, std::string>> setup;
    if (shared)
        setup.emplace_back ("vst3_set_engine_mode", R"({"multi":true})");
    setup.emplace_back ("vst3_load", R"({"id":"b","path":"{home}/.vst3/TovelTestSynth.vst3"})");
    setup.emplace_back ("vst3_transport", R"({"playing":true})");
    // The page plays the track from its broadcast, so the engine does not: monitoring off.
    setup.emplace_back ("vst3_set_monitor", R"({"id":"b","on":false})");
    setup.emplace_back ("vst3_enable_broadcast", R"({"id":"b","framed":true})");
    for (const auto& [command, args] : setup)
    {
        const auto [reply, took] = page.send (command, bridge.args (args));
        if (! reply.value ("ok", false))
        {
            run.failure = std::string (command) + " failed: " + reply.dump().substr (0, 300) + "\n"
                          + bridge.bridge_stderr().substr (0, 2000);
            return run;
        }
    }

    Player player (page);
    // The stream settles, and the shared engine's lead thread takes the playing track over.
    if (! player.pull_for (1500ms))
    {
        run.failure = player.failure;
        return run;
    }
    for (int r = 0; r < rounds; ++r)
    {
        const auto stats = sched_stats (page);
        if (! stats)
        {
            run.failure = "vst3_sched_stats failed";
            return run;
        }
        const int64_t ahead = stats->value ("leadOn", 0) != 0 ? stats->value ("leadBuilt", int64_t { 0 }) : 0;
        if (shared && ahead <= 0)
        {
            run.failure = "round " + std::to_string (r + 1) + ": the lead was not rendering the track ahead when the note came";
            return run;
        }
        const auto sent = Clock::now();
        const auto [reply, took] = page.send ("vst3_note_on", { { "id", "b" }, { "note", 69 }, { "velocity", 110 } });
        if (! reply.value ("ok", false))
        {
            run.failure = "vst3_note_on failed: " + reply.dump().substr (0, 300) + "\n" + bridge.bridge_stderr().substr (0, 3000);
            return run;
        }
        // A page plays a block at its position and skips what re-covers positions it was sent
        // already: the note counts once a loud block comes at a position past all of those.
        Round round;
        round.ahead = ahead;
        bool anyLoud = false, newLoud = false;
        while (! newLoud && Clock::now() - sent < NOTE_WAIT)
        {
            const auto blocks = player.pull();
            if (! blocks)
            {
                run.failure = player.failure;
                return run;
            }
            const double ms = std::chrono::duration<double, std::milli> (player.receivedAt - sent).count();
            for (const auto& block : *blocks)
            {
                if (block.peak > LOUD && ! anyLoud)
                {
                    anyLoud = true;
                    round.anyMs = ms;
                    round.position = block.position;
                    round.sentEnd = player.sentEnd;
                    round.peak = block.peak;
                }
                if (block.peak > LOUD && block.position >= player.sentEnd && ! newLoud)
                {
                    newLoud = true;
                    round.ms = ms;
                }
                player.take ({ block });
            }
            if (! newLoud)
                std::this_thread::sleep_for (PULL_EVERY);
        }
        if (! newLoud)
        {
            run.failure = "round " + std::to_string (r + 1) + (anyLoud ? ": the note only re-covered audio already sent" : ": no loud block")
                          + " within 3 s of note_on";
            return run;
        }
        std::printf ("%-17s %5d %12.1f %12.1f %12lld %12lld %10.3f %11lld\n", run.name.c_str(), r + 1, round.ms, round.anyMs,
                     static_cast<long long> (round.position), static_cast<long long> (round.sentEnd), round.peak,
                     static_cast<long long> (round.ahead));
        run.rounds.push_back (round);

        const auto [off, unused] = page.send ("vst3_note_off", { { "id", "b" }, { "note", 69 } });
        if (! off.value ("ok", false))
        {
            run.failure = "vst3_note_off failed: " + off.dump().substr (0, 300);
            return run;
        }
        // The live note holds the track out of the lead for 2 s; then the lead refills 0.3 s.
        if (! player.pull_until_quiet (500ms, 5s) || ! player.pull_for (shared ? 2500ms : 500ms))
        {
            run.failure = player.failure;
            return run;
        }
    }
    run.blocks = player.count;
    run.blockFrames = player.blockFrames;
    return run;
}

double median_ms (const EngineRun& run)
{
    std::vector<double> values;
    for (const auto& round : run.rounds)
        values.push_back (round.ms);
    return percentile (values, 0.5);
}

void summary (const EngineRun& run)
{
    std::vector<double> values;
    int recovered = 0;
    int64_t ahead = 0;
    for (const auto& round : run.rounds)
    {
        values.push_back (round.ms);
        recovered += round.position < round.sentEnd ? 1 : 0;
        ahead = std::max (ahead, round.ahead);
    }
    if (values.empty())
        return;
    std::printf ("%-17s median %.1f ms, %.1f .. %.1f ms over %zu notes; %d of them re-covered audio already sent;"
                 " %llu blocks of %u frames pulled; the lead up to %lld frames ahead when a note came\n",
                 run.name.c_str(), percentile (values, 0.5), *std::min_element (values.begin(), values.end()),
                 *std::max_element (values.begin(), values.end()), values.size(), recovered,
                 static_cast<unsigned long long> (run.blocks), run.blockFrames, static_cast<long long> (ahead));
}
} // namespace

int main (int argc, char** argv)
{
    enter_private_network (argc, argv, "TOVEL_LIVE_NOTE_INSIDE");
    ::signal (SIGPIPE, SIG_IGN);
    std::setvbuf (stdout, nullptr, _IOLBF, 0);

    int rounds = 8;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--rounds" && i + 1 < argc)
            rounds = std::max (1, std::atoi (argv[++i]));
        else if (word == "--quick")
            rounds = 2;
        else
        {
            std::printf ("usage: live_note_bench [--rounds N] [--quick]\n");
            return 2;
        }
    }

    std::printf ("note_on to the first loud pulled block: vst3_pull_audio {\"bin\":true} every %lld ms, loud above %.2f\n",
                 static_cast<long long> (PULL_EVERY.count()), LOUD);
    std::printf ("%-17s %5s %12s %12s %12s %12s %10s %11s\n", "engine", "note", "new loud ms", "any loud ms", "position", "sent before",
                 "peak", "lead ahead");
    const EngineRun perTrack = run_engine (false, rounds);
    const EngineRun shared = perTrack.failure.empty() ? run_engine (true, rounds) : EngineRun {};

    std::printf ("\n");
    summary (perTrack);
    summary (shared);
    std::string failure = ! perTrack.failure.empty() ? perTrack.name + ": " + perTrack.failure
                        : ! shared.failure.empty()   ? shared.name + ": " + shared.failure
                                                     : std::string();
    if (failure.empty())
    {
        const double reference = median_ms (perTrack);
        const double ours = median_ms (shared);
        const double blockMs = 1000.0 * shared.blockFrames / 48000.0;
        std::printf ("shared / per-track: %.1f ms / %.1f ms = %.2f; difference %+.1f ms = %+.1f blocks of %u frames (target: within one block)\n",
                     ours, reference, reference > 0.0 ? ours / reference : 0.0, ours - reference,
                     blockMs > 0.0 ? (ours - reference) / blockMs : 0.0, shared.blockFrames);
    }
    std::printf ("CPU: %s; %s\n", cpu_model().c_str(), machine_load().c_str());
    if (! failure.empty())
    {
        std::printf ("FAIL: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}
