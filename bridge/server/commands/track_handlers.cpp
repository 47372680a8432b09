/*
 * Turns the page's track commands into calls on the engine client and wraps the outcomes as JSON.
 * A handler reads and checks its required arguments, returns the first failure before the engine
 * is called, then makes its call through with_id, query or directly. The order of reading decides
 * which error the page sees when several arguments are bad. Plug-in paths and state texts also
 * pass a control-character check before they are sent on. The handlers keep no state of their own,
 * and only vst3_release_all uses the connection it is given.
 */
#include "bridge/server/commands/track_handlers.h"

#include "bridge/base/log.h"
#include "bridge/server/commands/command_args.h"
#include "bridge/server/commands/command_results.h"
#include "bridge/server/commands/insert_commands.h"
#include "bridge/server/commands/pull_frame.h"
#include "bridge/server/commands/stream_owners.h"
#include "bridge/server/commands/temp_files.h"
#include "bridge/server/vst3_host_binary.h"
#include "bridge/session/core/json_reader.h"
#include "bridge/session/core/text.h"
#include "bridge/session/engines/loopback_streams.h"
#include "bridge/session/engines/track_commands.h"
#include "bridge/session/engines/track_load.h"
#include "bridge/session/engines/track_queries.h"

#include <optional>

namespace bridge::server::commands
{
using tovel_session_lib::error;
using tovel_session_lib::Status;
namespace vh = tovel_session_lib::vst3_host;

namespace
{
// Engine commands travel as lines of text, so a line break inside a path or state would split one
// command into two. vst3_load supplies its own wording instead.
constexpr const char* LINE_REFUSED = "invalid control character in vst3 command";

// A plug-in path checked, then checked once more in the canonical form the engine will be given.
Result<std::string> admitted_plugin_path (const std::string& path, const char* control_refused = LINE_REFUSED)
{
    auto canonical = validate_plugin_path (path);
    if (! canonical.ok())
        return canonical;
    // Canonicalising can lead somewhere else, for instance through a link, so passing as the page
    // wrote it does not prove that the result would pass.
    auto again = validate_plugin_path (*canonical);
    if (! again.ok())
        return again;
    // Checks the final text, since that is what the engine receives.
    if (auto plain = line_text (*again, control_refused); ! plain.ok())
        return error (plain.error());
    return again;
}

// Reads `id`, then runs the track word.
template <typename Write>
Result<json> with_id (const json& args, Write write)
{
    // The id is read only here, after whatever the handler has already read: a vst3_set_effect
    // call with both a bad path and a bad id reports the path.
    const auto id = arg_id (args);
    if (! id.ok())
        return error (id.error());
    // The callable runs before this function returns, so handlers may pass lambdas that capture
    // their locals by reference.
    return null_result (write (*id));
}

// Reads `id`, then returns the reply text of the track query.
Result<json> query (const json& args, Result<std::string> (*ask) (const std::string&))
{
    // Takes a plain function pointer, so it fits queries that need nothing but the id and answer
    // with text. The text is not parsed here.
    const auto id = arg_id (args);
    if (! id.ok())
        return error (id.error());
    return json_result (ask (*id));
}

// Reads a double and narrows it, so the engine gets the nearest 32-bit value: 0.1 becomes about
// 0.100000001.
float arg_f32 (const json& args, const char* key, double fallback) { return static_cast<float> (arg_f64 (args, key, fallback)); }

} // namespace

Result<json> vst3_load (const json& args, std::uint64_t)
{
    const auto page_path = arg_str (args, "path");
    if (! page_path.ok())
        return error (page_path.error());
    const auto path = admitted_plugin_path (*page_path, "invalid control character in plugin path");
    if (! path.ok())
        return error (path.error());
    // Looked up before the id is read, so a missing engine is reported ahead of a bad id.
    const auto engine = vst3_host_binary();
    if (! engine.ok())
        return error (engine.error());
    // An id that every stream command would refuse is refused before anything loads.
    const auto id = arg_track_id (args);
    if (! id.ok())
        return error (id.error());
    const double rate = arg_f64 (args, "sampleRate", 0.0);
    // The engine gets the canonical path, not the page's text. A rate the page left out is passed
    // as 0.
    const auto loaded = vh::load (engine->string(), *id, *path, std::nullopt, rate);
    if (! loaded.ok())
        return error (loaded.error());
    const auto& r = *loaded;
    // The keys are listed by hand, so a member added to the load result reaches the page only once
    // it is named here too.
    return json { { "editor_height", r.editor_height }, { "editor_width", r.editor_width }, { "plugin_name", r.plugin_name },
                  { "rec_at", r.rec_at },               { "sample_rate", r.sample_rate },   { "sched", r.sched },
                  { "sprint", r.sprint },               { "stream2", r.stream2 } };
}

Result<json> vst3_unload (const json& args, std::uint64_t) { return with_id (args, vh::unload); }

Result<json> vst3_release_all (const json&, std::uint64_t connection)
{
    // The two releases differ in reach: this one takes no id or connection and unloads every
    // track, while the next line gives up only the caller's streams. Those are switched off after
    // their tracks are gone, which works because engine failures are ignored there.
    const auto released = vh::unload_all();
    release_all_streams_for (connection);
    if (released > 0)
        base::log_line ("[bridge] released " + std::to_string (released) + " plugin instance(s) at project boundary");
    return json { { "released", released } };
}

Result<json> vst3_set_effect (const json& args, std::uint64_t)
{
    const auto page_path = arg_str (args, "path");
    if (! page_path.ok())
        return error (page_path.error());
    const auto path = admitted_plugin_path (*page_path);
    if (! path.ok())
        return error (path.error());
    return with_id (args, [&] (const std::string& id) { return vh::set_effect (id, *path); });
}

// All or nothing: one refused path ends the command before the engine is called, so the existing
// chain stays as it was.
Result<json> vst3_set_effects (const json& args, std::uint64_t)
{
    const auto page_paths = arg_texts (args, "paths");
    if (! page_paths.ok())
        return error (page_paths.error());
    // Every page path first, in list order; then every canonical path once more.
    std::vector<std::string> paths = *page_paths;
    // For the paths A and B the checks run A, B, then canonical A, canonical B. A refusal of B as
    // written is therefore reported before canonical A is looked at.
    for (int pass = 0; pass < 2; ++pass)
        for (auto& path : paths)
        {
            auto checked = validate_plugin_path (path);
            if (! checked.ok())
                return error (checked.error());
            // Replaced in place, so the second pass checks the first pass's results and the engine
            // gets the final forms.
            path = std::move (*checked);
        }
    // Runs after both passes, so a path refused by validation is reported ahead of a control
    // character anywhere in the list.
    for (const auto& path : paths)
        if (auto plain = line_text (path, LINE_REFUSED); ! plain.ok())
            return error (plain.error());
    return with_id (args, [&] (const std::string& id) { return vh::set_effects (id, paths); });
}

Result<json> vst3_clear_effect (const json& args, std::uint64_t) { return with_id (args, vh::clear_effect); }

// Written out because query takes only functions that answer with a single text, and this reply is
// a list.
Result<json> vst3_get_effect_states (const json& args, std::uint64_t)
{
    const auto id = arg_id (args);
    if (! id.ok())
        return error (id.error());
    return json_result (vh::get_effect_states (*id));
}

Result<json> vst3_set_effect_states (const json& args, std::uint64_t)
{
    const auto states = arg_texts (args, "states");
    if (! states.ok())
        return error (states.error());
    // Every state is checked before any is sent, so a bad one cannot leave the chain half
    // restored.
    for (const auto& state : *states)
        if (auto plain = line_text (state, LINE_REFUSED); ! plain.ok())
            return error (plain.error());
    return with_id (args, [&] (const std::string& id) { return vh::set_effect_states (id, *states); });
}

Result<json> vst3_nfx_order (const json& args, std::uint64_t)
{
    // Missing positions fall back to 0, 1 and 2, so a call with just an id asks for the plain
    // numeric order.
    return with_id (args, [&] (const std::string& id)
                    { return vh::nfx_set_order (id, arg_i32 (args, "a", 0), arg_i32 (args, "b", 1), arg_i32 (args, "c", 2)); });
}

Result<json> vst3_get_state (const json& args, std::uint64_t) { return query (args, vh::get_state); }

// Reads the id before the state, so with both missing the id is reported. vst3_set_effect_states
// does the reverse, because with_id reads its id last.
Result<json> vst3_set_state (const json& args, std::uint64_t)
{
    const auto id = arg_id (args);
    if (! id.ok())
        return error (id.error());
    const auto state = arg_str (args, "state");
    if (! state.ok())
        return error (state.error());
    if (auto plain = line_text (*state, LINE_REFUSED); ! plain.ok())
        return error (plain.error());
    return null_result (vh::set_state (*id, *state));
}

// The editor commands need only an id and have nothing to return but success; the snapshot alone
// brings back text and so goes through query.
Result<json> vst3_show_editor (const json& args, std::uint64_t) { return with_id (args, vh::show_editor); }
Result<json> vst3_hide_editor (const json& args, std::uint64_t) { return with_id (args, vh::hide_editor); }
Result<json> vst3_show_effect_editor (const json& args, std::uint64_t) { return with_id (args, vh::show_effect_editor); }
Result<json> vst3_hide_effect_editor (const json& args, std::uint64_t) { return with_id (args, vh::hide_effect_editor); }
Result<json> vst3_editor_prewarm (const json& args, std::uint64_t) { return with_id (args, vh::editor_prewarm); }
Result<json> vst3_editor_prewarm_end (const json& args, std::uint64_t) { return with_id (args, vh::editor_prewarm_end); }
Result<json> vst3_editor_snapshot (const json& args, std::uint64_t) { return query (args, vh::editor_snapshot); }

Result<json> vst3_note_on (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id)
                    {
                        // The casts keep the low 8 bits and do not clamp: 300 is sent as 44 and -1
                        // as 255.
                        return vh::note_on (id, static_cast<std::uint8_t> (arg_i32 (args, "note", 60)),
                                            static_cast<std::uint8_t> (arg_i32 (args, "velocity", 100)));
                    });
}

Result<json> vst3_note_off (const json& args, std::uint64_t)
{
    // Must narrow exactly as vst3_note_on does, so that a note reaches the same key both times:
    // 316 becomes 60 in both.
    return with_id (args, [&] (const std::string& id) { return vh::note_off (id, static_cast<std::uint8_t> (arg_i32 (args, "note", 60))); });
}

Result<json> vst3_panic (const json& args, std::uint64_t) { return with_id (args, vh::panic); }

Result<json> vst3_sched_gen (const json& args, std::uint64_t)
{
    // Takes no id because the generation applies to every engine. There is no failure to report,
    // so the reply is a plain JSON null.
    vh::sched_gen (arg_u32 (args, "gen", 0), arg_u32 (args, "leadMs", 0));
    return json();
}

Result<json> vst3_sched_notes (const json& args, std::uint64_t)
{
    const auto generation = arg_u32 (args, "gen", 0);
    const auto notes = arg_notes (args, "notes");
    if (! notes.ok())
        return error (notes.error());
    std::vector<vh::ScheduledNote> scheduled;
    scheduled.reserve (notes->size());
    // The members are filled by position, so this order must follow the declaration of
    // ScheduledNote. Swapping on with off, or note with velocity, could still compile.
    for (const auto& n : *notes)
        scheduled.push_back ({ n.on, n.off, n.note, n.velocity });
    // The whole batch shares one generation and one track; a page with notes for two tracks sends
    // two commands.
    return with_id (args, [&] (const std::string& id) { return vh::sched_notes (id, generation, scheduled); });
}

Result<json> vst3_sched_stats (const json& args, std::uint64_t) { return query (args, vh::sched_stats); }

Result<json> vst3_set_gain (const json& args, std::uint64_t)
{
    // A missing gain means 1.0, which leaves the level unchanged, whereas a missing pan or send
    // value means 0.
    return with_id (args, [&] (const std::string& id) { return vh::set_gain (id, arg_f32 (args, "gain", 1.0)); });
}

Result<json> vst3_set_pan (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id) { return vh::set_pan (id, arg_f32 (args, "pan", 0.0)); });
}

Result<json> vst3_send_a (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id) { return vh::send_a (id, arg_f32 (args, "value", 0.0)); });
}

Result<json> vst3_send_b (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id) { return vh::send_b (id, arg_f32 (args, "value", 0.0)); });
}

Result<json> vst3_eq_set_enabled (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id) { return vh::eq_set_enabled (id, arg_flag (args, "enabled")); });
}

Result<json> vst3_comp_set_enabled (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id) { return vh::comp_set_enabled (id, arg_flag (args, "enabled")); });
}

Result<json> vst3_verb_set_enabled (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id) { return vh::verb_set_enabled (id, arg_flag (args, "enabled")); });
}

// Bypass and enabled are separate engine operations, so setting one here sends nothing about the
// other. The page's key is "bypassed", and true means the effect is passed over.
Result<json> vst3_eq_set_bypass (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id) { return vh::eq_set_bypass (id, arg_flag (args, "bypassed")); });
}

Result<json> vst3_comp_set_bypass (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id) { return vh::comp_set_bypass (id, arg_flag (args, "bypassed")); });
}

Result<json> vst3_verb_set_bypass (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id) { return vh::verb_set_bypass (id, arg_flag (args, "bypassed")); });
}

Result<json> vst3_eq_set_band (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id)
                    {
                        // Both values are sent on every call, so a missing one is reset, not kept:
                        // index 2 with only a freq of 250 also sets that band's gain to 0 dB.
                        return vh::eq_set_band (id, arg_i32 (args, "index", 0), arg_f64 (args, "freq", 1000.0),
                                                arg_f64 (args, "gainDb", 0.0));
                    });
}

Result<json> vst3_comp_set_params (const json& args, std::uint64_t)
{
    // The engine reads attack and release in milliseconds.
    return with_id (args, [&] (const std::string& id)
                    {
                        // All five values go out together. A page that wants to change only the
                        // ratio must repeat the others, or the threshold returns to -18 and the
                        // makeup to 0.
                        return vh::comp_set_params (id, arg_f64 (args, "threshold", -18.0), arg_f64 (args, "ratio", 4.0),
                                                    arg_f64 (args, "attack", COMP_DEFAULT_ATTACK_MS),
                                                    arg_f64 (args, "release", COMP_DEFAULT_RELEASE_MS),
                                                    arg_f64 (args, "makeup", 0.0));
                    });
}

Result<json> vst3_verb_set_params (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id)
                    {
                        // Six doubles passed by position: exchanging two of them compiles without
                        // complaint, so keep to the engine client's order. Here too a missing
                        // value is reset to its default.
                        return vh::verb_set_params (id, arg_f64 (args, "size", 0.5), arg_f64 (args, "decay", 0.5),
                                                    arg_f64 (args, "mix", 0.3), arg_f64 (args, "time", 0.0),
                                                    arg_f64 (args, "damping", 0.5), arg_f64 (args, "width", 1.0));
                    });
}

Result<json> vst3_get_latency (const json& args, std::uint64_t)
{
    const auto id = arg_id (args);
    if (! id.ok())
        return error (id.error());
    // The reply is a number, which query cannot carry. The -1 of a track that has not reported yet
    // arrives as a success, so the page has to test for it.
    return json_result (vh::get_latency (*id));
}

Result<json> vst3_track_meters (const json& args, std::uint64_t) { return query (args, vh::track_meters); }

Result<json> vst3_track_meters_batch (const json& args, std::uint64_t)
{
    const auto ids = arg_texts (args, "ids");
    if (! ids.ok())
        return error (ids.error());
    // Starts as an object so that an empty list, or one where no track answers, gives "{}" and not
    // "null".
    json meters = json::object();
    for (const auto& id : *ids)
    {
        const auto text = vh::track_meters (id);
        if (! text.ok())
            continue;
        // Parsed so that each track's meters nest as an object and not as quoted text. An id
        // listed twice is asked twice, and the later answer that parses wins.
        if (auto parsed = tovel_session_lib::json_reader::read_json (*text); parsed.ok())
            meters[id] = std::move (*parsed);
    }
    // The page receives one JSON string and must parse it again. The replace handler writes U+FFFD
    // for bytes that are not valid UTF-8, where the default handler would throw.
    return json (meters.dump (-1, ' ', false, json::error_handler_t::replace));
}

Result<json> vst3_set_monitor (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id) { return vh::set_monitor (id, arg_flag (args, "on")); });
}



Result<json> vst3_enable_broadcast (const json& args, std::uint64_t)
{
    return with_id (args, [&] (const std::string& id) { return vh::enable_broadcast (id, arg_flag (args, "framed")); });
}

// Stops the stream and asks nothing about monitoring. release_all_streams_for turns monitoring
// back on as well; after this command a page that wants that sends vst3_set_monitor itself.
Result<json> vst3_disable_broadcast (const json& args, std::uint64_t) { return with_id (args, vh::disable_broadcast); }

} // namespace bridge::server::commands
