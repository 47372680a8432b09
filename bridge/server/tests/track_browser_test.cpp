// A real browser drives one instrument track end to end: headless Chromium on the development
// origin pairs with the bridge, loads the test synth from ~/.vst3 of a temporary HOME into the
// real engine on a private JACK server, streams its audio back in JSON and TVA1 pulls, restores
// its state, records a bounce and reads it back, and unloads it.
#include "browser_page.h"
#include "test_support/JackServer.h"
#include "test_support/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page reports through its title: RUNNING, then PASS with the bounce path or FAIL with the
// message. Each request gets a new id, and waiting maps it to its promise; a text reply carries
// the id in its JSON, a binary one as a little-endian number at byte 8. Streamed bytes are joined
// before parsing, and peakFrom stops at an incomplete last chunk. A chunk of 256 frames takes 12 +
// 8 * 256 = 2060 bytes. The bounce is read as 24-bit samples, where 100000 is about 1.2% of full
// scale.
constexpr const char* PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>RUNNING</title></head><body><script>
const q = new URLSearchParams(location.search);
const port = q.get('port'), plugin = q.get('plugin'), shared = q.get('shared') === '1';
const ID = 'synth';
let ws, nextId = 1;
const waiting = new Map();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function connect() {
  return new Promise((resolve, reject) => {
    ws = new WebSocket('ws://127.0.0.1:' + port);
    ws.binaryType = 'arraybuffer';
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error('socket error'));
    ws.onmessage = (e) => {
      let id;
      if (typeof e.data === 'string') { const r = JSON.parse(e.data); id = r.id; e = r; }
      else { id = new DataView(e.data).getUint32(8, true); e = e.data; }
      const w = waiting.get(id);
      if (w) { waiting.delete(id); w(e); }
    };
  });
}
function send(cmd, args) {
  const id = nextId++;
  return new Promise((resolve) => { waiting.set(id, resolve); ws.send(JSON.stringify({ id, cmd, args })); });
}
async function ok(cmd, args) {
  const r = await send(cmd, args);
  if (!r.ok) throw new Error(cmd + ': ' + r.error);
  return r.data;
}
const bytesOf = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));

// The framed stream: chunks of int64 position, uint32 frames, then frames x 2 float32.
function peakFrom(stream, from) {
  const v = new DataView(stream.buffer, stream.byteOffset, stream.byteLength);
  let p = 0, peak = 0;
  while (p + 12 <= stream.length) {
    const n = v.getUint32(p + 8, true);
    const end = p + 12 + 8 * n;
    if (n === 0 || end > stream.length) break;
    for (let s = p + 12; s < end; s += 4) if (s >= from) peak = Math.max(peak, Math.abs(v.getFloat32(s, true)));
    p = end;
  }
  return peak;
}

(async () => {
  try {
    await connect();
    const hello = await send('hello', { version: 1, label: 'Headless Chromium' });
    if (!hello.ok) throw new Error('hello: ' + hello.error);
    if (shared) {
      const mode = await send('vst3_set_engine_mode', { multi: true });
      if (!mode.ok) throw new Error('vst3_set_engine_mode: ' + mode.error);
    }
    const load = await send('vst3_load', { path: plugin, id: ID, sampleRate: 48000 });
    if (!load.ok) throw new Error('vst3_load: ' + load.error);
    if (load.data.plugin_name !== 'TovelTestSynth' || load.data.sample_rate !== 48000) throw new Error('load result ' + JSON.stringify(load.data));

    await ok('vst3_enable_broadcast', { id: ID, framed: true });
    await ok('vst3_note_on', { id: ID, note: 69, velocity: 120 });

    // JSON pulls until the stream is heard, then binary pulls until they are heard too.
    let stream = new Uint8Array(0), binaryFrom = -1, binaryFrames = 0;
    const append = (bytes) => { const s = new Uint8Array(stream.length + bytes.length); s.set(stream); s.set(bytes, stream.length); stream = s; };
    const until = Date.now() + 20000;
    while (Date.now() < until) {
      if (binaryFrom < 0) {
        append(bytesOf((await ok('vst3_pull_audio', { id: ID, maxBytes: 65536 })).__bin_b64));
        if (peakFrom(stream, 0) > 0.05) binaryFrom = stream.length;
      } else {
        const id = nextId;
        const r = await send('vst3_pull_audio', { id: ID, bin: true, gen: 9, maxBytes: 65536 });
        if (!(r instanceof ArrayBuffer)) throw new Error('binary pull: ' + JSON.stringify(r));
        const h = new DataView(r);
        const magic = String.fromCharCode(...new Uint8Array(r, 0, 8));
        if (magic !== 'TVA1\x01\x01\x02\x00' || h.getUint32(8, true) !== id || h.getUint32(12, true) !== 0
            || h.getUint32(28, true) !== 9 || h.getUint32(32, true) !== r.byteLength - 36)
          throw new Error('frame header ' + Array.from(new Uint8Array(r, 0, 36)).join(','));
        ++binaryFrames;
        append(new Uint8Array(r, 36));
        if (peakFrom(stream, binaryFrom) > 0.05) break;
      }
      await sleep(30);
    }
    if (binaryFrom < 0) throw new Error('the pulled audio stayed silent (' + stream.length + ' bytes)');
    if (peakFrom(stream, binaryFrom) <= 0.05) throw new Error('the TVA1 frames stayed silent (' + binaryFrames + ' frames)');

    const state = await ok('vst3_get_state', { id: ID });
    if (typeof state !== 'string' || state.length === 0) throw new Error('state ' + JSON.stringify(state));
    await ok('vst3_set_state', { id: ID, state });
    const again = await ok('vst3_get_state', { id: ID });
    if (again !== state) throw new Error('the restored state differs');

    const path = await ok('vst3_bounce_temp_path', {});
    await ok('vst3_start_recording', { path, id: ID });
    for (const stop = Date.now() + 700; Date.now() < stop;) { await ok('vst3_pull_audio', { id: ID }); await sleep(50); }
    await ok('vst3_stop_recording', { id: ID });
    let wav = new Uint8Array(0), heard = 0;
    for (const stop = Date.now() + 10000; Date.now() < stop && heard < 100000; await sleep(100)) {
      const r = await send('vst3_read_bounce', { path });
      if (!r.ok) continue;
      wav = bytesOf(r.data.__bin_b64);
      const text = String.fromCharCode(...wav.subarray(0, Math.min(wav.length, 128)));
      const data = text.indexOf('data');
      if (!text.startsWith('RIFF') || text.substr(8, 4) !== 'WAVE' || data < 0) continue;
      for (let s = data + 8; s + 3 <= wav.length; s += 3) {
        const v = (wav[s] | (wav[s + 1] << 8) | (wav[s + 2] << 16)) << 8 >> 8;
        heard = Math.max(heard, Math.abs(v));
      }
    }
    if (heard < 100000) throw new Error('the bounce is silent or unreadable (' + wav.length + ' bytes)');

    await ok('vst3_note_off', { id: ID, note: 69 });
    await ok('vst3_disable_broadcast', { id: ID });
    await ok('vst3_unload', { id: ID });
    const gone = await send('vst3_get_latency', { id: ID });
    if (gone.ok || gone.error !== 'no VST3 plugin loaded for id=' + ID) throw new Error('after unload: ' + JSON.stringify(gone));
    document.title = 'PASS ' + path;
  } catch (e) {
    document.title = 'FAIL ' + e.message;
  }
})();
</script></body></html>)HTML";

// Makes a path fit for a URL query by writing other bytes as % and two hex digits, high half
// first: "a b" becomes "a%20b", as a space is 0x20. The slash may stay because a query allows it.
std::string percent_encoded (const std::string& text)
{
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned because a negative value is undefined for isalnum and would also
    // index before the start of HEX.
    for (const unsigned char c : text)
    {
        if (std::isalnum (c) || c == '-' || c == '_' || c == '.' || c == '/')
            out.push_back (static_cast<char> (c));
        else
            out += std::string ("%") + HEX[c >> 4] + HEX[c & 15];
    }
    return out;
}

// The parameter chooses the engine mode: with true the page sends vst3_set_engine_mode with multi
// set before it loads the plugin, and with false it leaves the mode alone.
class TrackBrowser : public ::testing::TestWithParam<bool>
{
};

TEST_P (TrackBrowser, PlaysStreamsRestoresRecordsAndUnloadsATrack)
{
    const bool shared = GetParam();
    // A machine without the browser skips the test instead of failing it, before any folder or
    // process is made.
    if (! fs::exists (browser_test::CHROMIUM))
        GTEST_SKIP() << "chromium is not installed";
    // Locals are destroyed in reverse order, so this folder outlives the JACK server and the
    // bridge declared below, which still use files in it.
    tovel_test::TempDir home;
    const auto tmp = home.path() / "tmp";
    const auto plugin = home.path() / ".vst3" / "TovelTestSynth.vst3";
    fs::create_directories (tmp);
    fs::create_directories (plugin.parent_path());
    // A VST3 plugin is a folder on Linux, so the copy has to be recursive.
    fs::copy (TOVEL_TEST_PLUGIN_DIR "/TovelTestSynth.vst3", plugin, fs::copy_options::recursive);
    // The bridge finds its engine beside its own executable.
    const auto bin = home.path() / "bin";
    fs::create_directories (bin);
    // The listener is copied because on Linux a program started through a link sees the link's
    // target as its own executable, and would then look for the engine in the build folder. The
    // engine may be a link, since it only has to be found under this name.
    fs::copy_file (TOVEL_TEST_PROGRAM_DIR "/test_bridge_listener", bin / "test_bridge_listener");
    fs::create_symlink (TOVEL_BIN_DIR "/rackmond", bin / "rackmond");

    // The rate matches the 48000 that the page asks for and then checks in the load result.
    tovel_test::JackServer jack (48000, 256);
    ASSERT_TRUE (jack.running());
    // HOME, the configuration folder and TMPDIR all point into the temporary folder, so the bridge
    // finds just the copied test plugin in ~/.vst3 and touches none of the user's own settings.
    // The JACK entry leads it to the private server.
    tovel_test::ChildProcess bridge ({ (bin / "test_bridge_listener").string(), "0" },
                                     { "HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home.path() / ".config").string(),
                                       "TMPDIR=" + tmp.string(), jack.envEntry() });
    std::uint16_t port = 0;
    // The bridge announces its port on a line such as "port 40123", and the text after the first
    // five characters is the number. If no line comes within 10 seconds the loop ends and the port
    // stays 0, which the ASSERT below reports.
    while (auto line = bridge.readLine (10s))
        if (line->starts_with ("port "))
        {
            port = static_cast<std::uint16_t> (std::stoi (line->substr (5)));
            break;
        }
    ASSERT_NE (port, 0) << bridge.stderrText();
    // The bridge logs to stdout: keep its pipe drained while the page runs.
    std::atomic<bool> done { false };
    // Only the drain thread writes this string, and the test reads it after joining the thread, so
    // it needs no lock.
    std::string bridgeLog;
    // If nobody read the pipe it would fill up, the bridge would block on its next log line and
    // the page would stall with it. The 100 ms wait lets the loop notice done soon even when the
    // bridge is quiet.
    std::thread drain ([&] {
        while (! done)
            if (auto line = bridge.readLine (100ms))
                bridgeLog += *line + "\n";
    });

    // The port is part of a page's origin, so the page has to be served on this fixed one and
    // cannot take any free port.
    browser_test::PageServer pages (PAGE);
    ASSERT_TRUE (pages.listening()) << "port 1420 is taken";
    // The script reads port, plugin and shared from the query. The run ends when the title starts
    // with PASS or FAIL. Its 150 seconds are well above the page's own limits of 20 seconds for
    // the stream and 10 for the bounce, so a silent stream is normally reported by the page's
    // message and not by a timeout here.
    const auto run = browser_test::run_page (home.path(),
                                             "http://localhost:1420/index.html?port=" + std::to_string (port) + "&plugin="
                                                 + percent_encoded (plugin.string()) + "&shared=" + (shared ? "1" : "0"),
                                             { "PASS", "FAIL" }, 150s);
    // The flag is set before the join because the loop would otherwise never end, and the join
    // comes before the log is used in the failure message.
    done = true;
    drain.join();

    ASSERT_TRUE (run.title.starts_with ("PASS ")) << "page title: " << run.title << "\nbridge:\n" << bridgeLog
                                                  << "\nbrowser: " << run.browser_stderr;
    // The title is "PASS " and the path that vst3_bounce_temp_path returned, so dropping five
    // characters leaves the path.
    const auto bounce = fs::path (run.title.substr (5));
    // Both sides are made canonical so that a link somewhere in the temporary path cannot make
    // equal folders look different.
    EXPECT_EQ (fs::canonical (bounce.parent_path()), fs::canonical (tmp)) << "the bounce lies in the temporary folder";
    // A plain PCM wav header takes 44 bytes, so a larger file holds more than an empty recording
    // would.
    EXPECT_GT (fs::file_size (bounce), 44u);
}

// The whole scenario runs once per mode, and the name function makes the results read as PerTrack
// and Shared instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P (Modes, TrackBrowser, ::testing::Values (false, true),
                          [] (const auto& info) { return info.param ? "Shared" : "PerTrack"; });
} // namespace
