/*
 * Takes the page's JSON arguments and connection id and answers with JSON or an error text. A
 * plug-in path from the page goes through validate_plugin_path before a load or an inspection, and
 * the canonical result replaces the page's text. Inserts are addressed by connection and id
 * together, so both go into every audio_insert call. Process blocks and control requests share
 * insert_request, but each has its own command that refuses the other's kind.
 */
#include "bridge/server/commands/insert_commands.h"

#include "bridge/base/log.h"
#include "bridge/server/commands/command_args.h"
#include "bridge/server/vst3_host_binary.h"
#include "bridge/session/plugins/audio_insert.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/plugins/bundle_classes.h"
#include "bridge/session/plugins/plugin_inventory.h"
#include "bridge/session/plugins/plugin_scan.h"
#include "bridge/session/core/text.h"

namespace bridge::server
{
using nlohmann::json;
using tovel_session_lib::error;
namespace audio_insert = tovel_session_lib::audio_insert;

static constexpr const char* WRONG_CLASS = "Wrong audio insert command class";

Result<std::string> validate_plugin_path (const std::string& path)
{
    const auto checked = tovel_plugin_paths::store::validate_vst3_path (path, tovel_session_lib::config_dir());
    if (! checked.ok())
        return error (checked.error());
    // The result ends up inside JSON, and nlohmann::json by default throws when it serialises a
    // string that is not valid UTF-8.
    return tovel_session_lib::lossy_utf8 (checked->string());
}

bool is_process_request (const json& args)
{
    // A missing `request`, or a `cmd` that is absent or not text, gives false and so counts as a
    // control request: with {"cmd": 5}, audio_insert_request refuses and audio_insert_control lets
    // it through to the insert.
    const auto request = arg_value (args, "request");
    if (request == nullptr)
        return false;
    const auto cmd = arg_value (*request, "cmd");
    // The type is tested before get_ref, which throws on a value of another type.
    return cmd != nullptr && cmd->is_string() && cmd->get_ref<const std::string&>() == "process";
}

namespace
{
// Every plug-in path of the chain admitted and replaced by its canonical path, in array order.
tovel_session_lib::Status admit_plugins (json& plugins)
{
    // Stops at the first refusal with the earlier items already rewritten, so the caller must
    // discard the array on error. An empty array succeeds.
    for (auto& item : plugins)
    {
        const auto path = arg_value (item, "path");
        if (path == nullptr || ! path->is_string())
            return error ("Missing plugin path");
        const auto canonical = validate_plugin_path (path->get<std::string>());
        if (! canonical.ok())
            return error (canonical.error());
        item["path"] = *canonical;
    }
    return {};
}

// Does not look at `cmd` itself: callers sort the request with is_process_request first.
Result<json> insert_request (const json& args, std::uint64_t connection)
{
    const auto id = arg_id (args);
    if (! id.ok())
        return error (id.error());
    return audio_insert::request (connection, *id, arg_json (args, "request"));
}
} // namespace
} // namespace bridge::server

namespace bridge::server::commands
{
Result<json> audio_insert_load (const json& args, std::uint64_t connection)
{
    auto config = arg_json (args, "config");
    // Looked up before the config is examined, so a missing engine is reported ahead of any fault
    // in the plug-in list.
    const auto engine = vst3_host_binary();
    if (! engine.ok())
        return error (engine.error());
    if (config.is_null())
        config = json::object();
    // The order of the tests matters: operator[] throws on a value that is neither object nor
    // null, and on a mutable object it inserts a null for a missing key. An empty `plugins` array
    // passes.
    if (! config.is_object() || ! config.contains ("plugins") || ! config["plugins"].is_array())
        return error ("Missing plugins");
    // The second pass sees canonical paths, which the policy admits as they are.
    for (int pass = 0; pass < 2; ++pass)
        if (auto admitted = admit_plugins (config["plugins"]); ! admitted.ok())
            return error (admitted.error());
    const auto id = arg_id (args);
    if (! id.ok())
        return error (id.error());
    // The config is moved, so nothing may read it after this call. Apart from the plug-in paths it
    // carries the page's fields unchanged, `sampleRate` and each `state` included.
    return audio_insert::load (engine->string(), connection, *id, std::move (config));
}

Result<json> audio_insert_unload (const json& args, std::uint64_t connection)
{
    const auto id = arg_id (args);
    if (! id.ok())
        return error (id.error());
    audio_insert::unload (connection, *id);
    return json();
}

Result<json> audio_insert_state (const json& args, std::uint64_t connection)
{
    const auto id = arg_id (args);
    if (! id.ok())
        return error (id.error());
    // The inner pair starts with a string, so nlohmann::json builds the object {"cmd": "state"}
    // here and not an array.
    return audio_insert::request (connection, *id, json { { "cmd", "state" } });
}

Result<json> audio_insert_request (const json& args, std::uint64_t connection)
{
    if (! is_process_request (args))
        return error (WRONG_CLASS);
    return insert_request (args, connection);
}

Result<json> audio_insert_control (const json& args, std::uint64_t connection)
{
    if (is_process_request (args))
        return error (WRONG_CLASS);
    return insert_request (args, connection);
}

Result<json> scan_vst_dirs (const json&, std::uint64_t)
{
    const auto inventory = tovel_plugin_paths::store::inventory (tovel_session_lib::config_dir());
    // A policy warning is only logged; the scan goes on with whatever roots the inventory holds.
    if (inventory.warning)
        base::log_line ("[bridge] plugin folder policy warning: " + *inventory.warning);
    // Starts as an array so that a scan that finds nothing answers [] and not null.
    json rows = json::array();
    for (const auto& plugin : tovel_session_lib::scan_vst3_roots_impl (inventory.effectiveRoots))
        rows.push_back (tovel_session_lib::vst_plugin_json (plugin));
    return rows;
}

Result<json> vst3_inspect (const json& args, std::uint64_t)
{
    const auto path = arg_str (args, "path");
    if (! path.ok())
        return error (path.error());
    const auto canonical = validate_plugin_path (*path);
    if (! canonical.ok())
        return error (canonical.error());
    // Checked again just before the engine is given it: the bundle may have moved meanwhile.
    const auto again = validate_plugin_path (*canonical);
    if (! again.ok())
        return error (again.error());
    const auto classes = tovel_session_lib::vst3_inspect_impl (*again);
    if (! classes.ok())
        return error (classes.error());
    json rows = json::array();
    for (const auto& plugin : *classes)
        rows.push_back (tovel_session_lib::vst3_sub_plugin_json (plugin));
    return rows;
}
} // namespace bridge::server::commands
