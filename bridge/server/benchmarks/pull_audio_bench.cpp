// What the bridge delivers on the pull path: the built tovel-bridge with the real rackmond on a
// private JACK server, the test synth on track "b" playing with a note held and its broadcast
// framed. Each round lets the stream fill with nobody pulling (the loopback connection full and
// no longer growing, the engine's queue behind it at what the engine keeps while its reader
// stalls), notes the track's position, then pulls through a real WebSocket with vst3_pull_audio,
// bin true and maxBytes 1 MiB, back to back as fast as the page can, until every block before
// that position has come: what had been waiting.
//
//   pull_audio_bench [--rounds N] [--quick]
//
// It prints, per round, the bytes waiting in the connection before the pull, the frames the
// engine dropped while nobody read, the bytes and frames delivered as TVA1 frames, the time, the
// rate and its ratio to one track's real-time rate (48 kHz x 2 x 4 bytes plus the block headers)
// beside the target, and the machine's load; then the evidence that the audio was real. Exits 1
// when the pulled audio is silent, empty, not well-formed TVA1 frames and blocks, or has a gap
// other than the one the engine makes when it drops its oldest audio for a stalled reader.

#include "bridge/server/benchmarks/bridge_bench.h"
#include "bridge/session/engines/proc_sockets.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <variant>

namespace
{
using namespace bridge_bench;
namespace proc_sockets = tovel_session_lib::proc_sockets;

constexpr uint64_t PULL_BYTES = 1048576;
constexpr double TARGET_RATIO = 100.0;
constexpr size_t TVA1_HEADER = 36;
constexpr size_t BLOCK_HEADER = 12;
constexpr uint32_t MAX_BLOCK_FRAMES = 2048;
constexpr unsigned TCP_ESTABLISHED = 0x01;

template <typename T>
T read_le (const char* at)
{
    std::make_unsigned_t<T> bits = 0;
    for (size_t i = 0; i < sizeof (T); ++i)
        bits |= static_cast<std::make_unsigned_t<T>> (static_cast<unsigned char> (at[i])) << (8 * i);
    return static_cast<T> (bits);
}

/** The framed broadcast as a page reads it from the concatenated payloads: whole blocks, their
    positions, where a position jumps, and the level of the samples. */
class BlockStream
{
public:
    struct Jump
    {
        uint64_t offset = 0; // stream bytes before the block that jumped
        uint64_t frames = 0; // sample frames before it
        int64_t expected = 0;
        int64_t found = 0;
    };

    /** Takes the next payload; false once the stream is not well-formed blocks. */
    bool feed (std::string_view bytes)
    {
        pending.append (bytes);
        size_t at = 0;
        while (pending.size() - at >= BLOCK_HEADER)
        {
            const int64_t position = read_le<int64_t> (pending.data() + at);
            const uint32_t frames = read_le<uint32_t> (pending.data() + at + 8);
            if (frames == 0 || frames > MAX_BLOCK_FRAMES || position < 0)
            {
                malformed = true;
                return false;
            }
            const size_t size = BLOCK_HEADER + 8 * size_t { frames };
            if (pending.size() - at < size)
                break;
            if (next >= 0 && position != next)
                jumps.push_back ({ parsed, totalFrames, next, position });
            if (first < 0)
                first = position;
            next = position + frames;
            blockFrames = frames;
            ++blocks;
            totalFrames += frames;
            for (uint32_t i = 0; i < 2 * frames; ++i)
            {
                float sample;
                std::memcpy (&sample, pending.data() + at + BLOCK_HEADER + 4 * size_t { i }, 4);
                if (! std::isfinite (sample))
                    ++nonFinite;
                else
                    sumSquares += double (sample) * double (sample);
            }
            parsed += size;
            at += size;
        }
        pending.erase (0, at);
        return true;
    }

    /** True when the next byte fed begins a block. */
    bool at_block_start() const { return pending.empty(); }
    /** The position the next block should have; -1 before the first. */
    int64_t next_position() const { return next; }
    /** Stream bytes received so far, whole blocks and the part of one. */
    uint64_t received() const { return parsed + pending.size(); }
    double rms() const { return totalFrames == 0 ? 0.0 : std::sqrt (sumSquares / double (2 * totalFrames)); }

    std::vector<Jump> jumps;
    bool malformed = false;
    int64_t first = -1;
    uint32_t blockFrames = 0;
    uint64_t blocks = 0, totalFrames = 0, nonFinite = 0;

private:
    std::string pending;
    uint64_t parsed = 0;
    int64_t next = -1;
    double sumSquares = 0.0;
};

/** Bytes waiting in the engine's broadcast connection: what the engine's side has yet to send and
    what the bridge's side has not read. Nothing when the connection is not found. */
std::optional<uint64_t> bytes_waiting (pid_t engine)
{
    const auto rows = proc_sockets::read_tcp_table ("/proc/net/tcp");
    if (! rows)
        return std::nullopt;
    for (const auto& mine : *rows)
    {
        if (mine.state != TCP_ESTABLISHED || ! proc_sockets::process_holds_socket (engine, mine.inode))
            continue;
        for (const auto& peer : *rows)
            if (peer.local_port == mine.remote_port && peer.remote_port == mine.local_port && peer.state == TCP_ESTABLISHED)
                return mine.tx_queue + peer.rx_queue;
    }
    return std::nullopt;
}

/** The track's statistics object; the reply's data is its JSON text. */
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

struct Round
{
    uint64_t waiting = 0;   // bytes in the connection when the pulls began
    int64_t live = 0;       // the track's position then: every block before it was waiting
    uint64_t delivered = 0; // TVA1 frame bytes of the round's pulls
    uint64_t payload = 0;   // stream bytes in them
    uint64_t frames = 0;    // sample frames in them
    int64_t stallDrop = 0;  // frames the engine dropped while nobody read
    int pulls = 0, emptyPulls = 0;
    double seconds = 0.0;
    std::string load;
};

/** Waits until the bytes waiting in the connection have stopped growing for long enough that the
    engine's queue behind it is full too. */
std::optional<Round> fill (Page& page, pid_t engine, std::chrono::seconds limit, std::string& why)
{
    // The engine's queue fills in well under half a second once the connection takes no more.
    constexpr int STEADY_POLLS = 6;
    const auto until = Clock::now() + limit;
    std::optional<uint64_t> previous;
    int steady = 0;
    while (Clock::now() < until)
    {
        std::this_thread::sleep_for (100ms);
        const auto waiting = bytes_waiting (engine);
        if (! waiting)
        {
            why = "the engine's broadcast connection was not found in /proc/net/tcp";
            return std::nullopt;
        }
        steady = previous && *waiting <= *previous ? steady + 1 : 0;
        previous = waiting;
        if (steady < STEADY_POLLS || *waiting == 0)
            continue;
        const auto stats = sched_stats (page);
        if (! stats)
        {
            why = "vst3_sched_stats failed";
            return std::nullopt;
        }
        Round round;
        round.waiting = *waiting;
        round.live = stats->value ("pos", int64_t { 0 });
        return round;
    }
    why = "the stream did not fill within " + std::to_string (limit.count()) + " s (waiting "
          + std::to_string (previous.value_or (0)) + " bytes)";
    return std::nullopt;
}

/** How long a fill may take: the kernel grows a connection's receive buffer after fast reads, up to
    the largest tcp_rmem, and the stream fills it at real-time speed. */
std::chrono::seconds fill_limit (double bytesPerSecond)
{
    std::ifstream in ("/proc/sys/net/ipv4/tcp_rmem");
    double least = 0, initial = 0, most = 6 * 1048576.0;
    in >> least >> initial >> most;
    return std::chrono::seconds (std::max<long> (20, static_cast<long> (1.5 * most / bytesPerSecond) + 5));
}

/** Checks one pulled-audio frame against its request; the payload, or a text saying what is wrong. */
std::variant<std::string_view, std::string> payload_of (const Page::FrameReply& reply, uint32_t gen)
{
    if (! reply.frame)
        return std::string ("no frame came back");
    const std::string& bytes = reply.frame->payload;
    if (reply.frame->opcode != 2)
        return "a text reply instead of a TVA1 frame: " + bytes.substr (0, 200);
    if (bytes.size() < TVA1_HEADER || bytes.compare (0, 8, std::string ("TVA1\x01\x01\x02\x00", 8)) != 0)
        return std::string ("not a TVA1 frame");
    if (read_le<uint32_t> (bytes.data() + 8) != static_cast<uint32_t> (reply.id) || read_le<uint32_t> (bytes.data() + 12) != 0
        || read_le<uint32_t> (bytes.data() + 28) != gen || read_le<uint32_t> (bytes.data() + 32) != bytes.size() - TVA1_HEADER)
        return std::string ("a TVA1 header that does not match its request or its length");
    return std::string_view (bytes).substr (TVA1_HEADER);
}

int run (int rounds)
{
    RunningBridge bridge;
    if (const auto failed = bridge.start ("pull audio bench"); ! failed.empty())
    {
        std::printf ("%s\n", failed.c_str());
        return 1;
    }
    Page& page = bridge.client();
    double sampleRate = 0.0;
    const std::pair<const char*, std::string> setup[] = {
        { "vst3_load", R"({"id":"b","path":"{home}/.vst3/TovelTestSynth.vst3"})" },
        { "vst3_transport", R"({"playing":true})" },
        { "vst3_note_on", R"({"id":"b","note":57,"velocity":110})" },
        { "vst3_enable_broadcast", R"({"id":"b","framed":true})" },
    };
    for (const auto& [command, args] : setup)
    {
        const auto [reply, took] = page.send (command, bridge.args (args));
        std::printf ("setup %-24s %s (%.1f ms)\n", command, reply.dump().substr (0, 110).c_str(), micros (took) / 1000.0);
        if (! reply.value ("ok", false))
        {
            std::printf ("%s\n", bridge.bridge_stderr().substr (0, 2000).c_str());
            return 1;
        }
        if (std::string (command) == "vst3_load")
            sampleRate = reply["data"].value ("sample_rate", 0.0);
    }
    const auto engines = bridge.engine_pids();
    if (engines.size() != 1 || sampleRate <= 0.0)
    {
        std::printf ("expected one engine with a sample rate; found %zu engines, rate %.0f\n", engines.size(), sampleRate);
        return 1;
    }

    std::printf ("\npulls: vst3_pull_audio {\"bin\":true,\"maxBytes\":%llu} back to back on one connection, 127.0.0.1:%u\n",
                 static_cast<unsigned long long> (PULL_BYTES), PORT);
    std::printf ("%5s %12s %10s %12s %10s %6s %6s %9s %10s %10s %8s  %s\n", "round", "waiting (B)", "stall drop", "pulled (B)", "frames",
                 "pulls", "empty", "time (ms)", "MB/s", "x realtime", "target", "machine");

    // Until the first blocks arrive, the rate of 256-frame blocks (what JACK runs here).
    const double realTimeRate = sampleRate * (8.0 + double (BLOCK_HEADER) / 256.0);
    BlockStream stream;
    std::vector<Round> done;
    uint32_t gen = 0;
    uint64_t headersChecked = 0, headersAligned = 0; // pulls that began with a whole block
    std::string failure;
    for (int r = 0; r < rounds && failure.empty(); ++r)
    {
        auto round = fill (page, engines[0], fill_limit (realTimeRate), failure);
        if (! round)
            break;
        ++gen;
        const uint64_t start = stream.received();
        const uint64_t framesAtStart = stream.totalFrames;
        const size_t jumpsBefore = stream.jumps.size();
        const auto deadline = Clock::now() + 10s;
        Clock::time_point first;
        // Drained once the blocks up to the position the track had reached have come.
        while (failure.empty() && stream.next_position() < round->live)
        {
            if (Clock::now() > deadline)
            {
                failure = "the pulls never reached the position " + std::to_string (round->live) + " (at "
                          + std::to_string (stream.next_position()) + ")";
                break;
            }
            const bool aligned = stream.at_block_start();
            const auto reply = page.send_for_frame ("vst3_pull_audio", { { "id", "b" }, { "bin", true }, { "maxBytes", PULL_BYTES }, { "gen", gen } });
            if (round->pulls == 0)
                first = reply.sent;
            ++round->pulls;
            round->seconds = std::chrono::duration<double> (reply.received - first).count();
            const auto payload = payload_of (reply, gen);
            if (const auto* wrong = std::get_if<std::string> (&payload))
            {
                failure = *wrong;
                break;
            }
            const std::string_view bytes = std::get<std::string_view> (payload);
            round->delivered += reply.frame->payload.size();
            if (bytes.empty())
                ++round->emptyPulls;
            // A pull that begins with a whole block carries that block's position in its header.
            if (aligned && bytes.size() >= BLOCK_HEADER
                && bytes.size() >= BLOCK_HEADER + 8 * size_t { read_le<uint32_t> (bytes.data() + 8) })
            {
                ++headersChecked;
                if (read_le<int64_t> (reply.frame->payload.data() + 16) == read_le<int64_t> (bytes.data()))
                    ++headersAligned;
            }
            if (! stream.feed (bytes))
                failure = "the pulled bytes are not whole framed blocks";
        }
        if (! failure.empty())
            break;

        round->payload = stream.received() - start;
        round->frames = stream.totalFrames - framesAtStart;
        round->load = machine_load();
        // While nobody reads, the engine keeps only the newest part of its queue: the one jump a
        // round may have, where what waited in the connection ends and the queue begins.
        for (size_t j = jumpsBefore; j < stream.jumps.size() && failure.empty(); ++j)
        {
            const auto& jump = stream.jumps[j];
            if (j > jumpsBefore || jump.offset - start < round->waiting || jump.found < jump.expected)
                failure = "a gap in the pulled audio: the positions jumped from " + std::to_string (jump.expected) + " to "
                          + std::to_string (jump.found) + " after " + std::to_string (jump.offset - start) + " bytes, "
                          + std::to_string (round->waiting) + " of them waiting in the connection";
            else
                round->stallDrop = jump.found - jump.expected;
        }

        const double perSecond = round->seconds > 0.0 ? double (round->delivered) / round->seconds : 0.0;
        const double realTime = sampleRate * (8.0 + double (BLOCK_HEADER) / std::max<uint32_t> (stream.blockFrames, 1));
        const double ratio = perSecond / realTime;
        std::printf ("%5d %12llu %10lld %12llu %10llu %6d %6d %9.2f %10.1f %10.1f %8s  %s\n", r + 1,
                     static_cast<unsigned long long> (round->waiting), static_cast<long long> (round->stallDrop),
                     static_cast<unsigned long long> (round->delivered), static_cast<unsigned long long> (round->frames),
                     round->pulls, round->emptyPulls, round->seconds * 1000.0, perSecond / 1e6, ratio,
                     ratio >= TARGET_RATIO ? ">= 100 ok" : ">= 100 MISS", round->load.c_str());
        done.push_back (*round);
    }

    const double realTime = sampleRate * (8.0 + double (BLOCK_HEADER) / std::max<uint32_t> (stream.blockFrames, 1));
    std::printf ("\none track's real-time rate: %.0f Hz x 2 x 4 bytes + %zu per %u-frame block = %.0f bytes/s\n", sampleRate,
                 BLOCK_HEADER, stream.blockFrames, realTime);
    if (! done.empty())
    {
        std::vector<double> ratios;
        for (const auto& round : done)
            ratios.push_back (round.seconds > 0.0 ? double (round.delivered) / round.seconds / realTime : 0.0);
        std::printf ("rate against real time: median %.1fx, %.1fx .. %.1fx over %zu rounds (target >= %.0fx)\n",
                     percentile (ratios, 0.5), *std::min_element (ratios.begin(), ratios.end()),
                     *std::max_element (ratios.begin(), ratios.end()), done.size(), TARGET_RATIO);
    }
    std::printf ("evidence: %llu blocks of %u frames, %llu frames in all, RMS %.4f, %llu non-finite samples; positions %lld .. %lld,"
                 " %zu jumps (at most one a round, where the engine dropped its oldest audio while nobody read); TVA1 header positions matching the block"
                 " they begin with: %llu of %llu pulls\n",
                 static_cast<unsigned long long> (stream.blocks), stream.blockFrames,
                 static_cast<unsigned long long> (stream.totalFrames), stream.rms(), static_cast<unsigned long long> (stream.nonFinite),
                 static_cast<long long> (stream.first), static_cast<long long> (stream.next_position()), stream.jumps.size(),
                 static_cast<unsigned long long> (headersAligned), static_cast<unsigned long long> (headersChecked));

    if (failure.empty() && done.empty())
        failure = "no round finished";
    if (failure.empty() && stream.totalFrames == 0)
        failure = "the pulled audio is empty";
    if (failure.empty() && (stream.rms() < 1e-3 || stream.nonFinite > 0))
        failure = "the pulled audio is silent or not finite";
    if (failure.empty() && headersAligned != headersChecked)
        failure = "a TVA1 header's position does not match the block it begins with";
    if (! failure.empty())
    {
        std::printf ("FAIL: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    enter_private_network (argc, argv, "TOVEL_PULL_AUDIO_INSIDE");
    ::signal (SIGPIPE, SIG_IGN);
    std::setvbuf (stdout, nullptr, _IOLBF, 0);

    int rounds = 4;
    for (int i = 1; i < argc; ++i)
    {
        const std::string word = argv[i];
        if (word == "--rounds" && i + 1 < argc)
            rounds = std::max (1, std::atoi (argv[++i]));
        else if (word == "--quick")
            rounds = 1;
        else
        {
            std::printf ("usage: pull_audio_bench [--rounds N] [--quick]\n");
            return 2;
        }
    }
    return run (rounds);
}
