/*
 * Serves the plug-in folder inventory and the folder picker. A pick runs in steps: start returns
 * an operation id, and the page then polls or cancels with that id on the same connection. The
 * picker functions hold the state; these handlers read the arguments and pass a flag telling
 * plug-in picks (true) from library picks (false), which has to match the flag the pick began
 * with.
 */
#include "bridge/server/commands/folder_commands.h"

#include "bridge/base/log.h"
#include "bridge/server/commands/command_args.h"
#include "bridge/server/commands/folder_picker.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/plugins/plugin_inventory.h"

namespace bridge::server::commands
{
using nlohmann::json;
using tovel_session_lib::error;

static constexpr const char* CUSTOM_FOLDERS_OFF = "Custom VST3 folders are not enabled on this platform.";
static constexpr const char* DEFAULT_PICKER_TITLE = "Choose a folder";
static constexpr std::size_t MAX_PICKER_TITLE = 200;

// Characters as Unicode scalar values: every byte that does not continue a UTF-8 sequence.
static std::size_t character_count (const std::string& text)
{
    // In UTF-8 a continuation byte has 10 as its top two bits. "é" is C3 A9: C3 is counted and A9
    // is skipped, giving 1.
    std::size_t count = 0;
    for (const unsigned char byte : text)
        if ((byte & 0xC0) != 0x80)
            ++count;
    return count;
}

Result<json> plugin_folder_inventory (const json&, std::uint64_t)
{
    const auto inventory = tovel_plugin_paths::store::inventory (tovel_session_lib::config_dir());
    if (inventory.warning)
        base::log_line ("[bridge] plugin folder policy warning: " + *inventory.warning);
    return tovel_plugin_paths::store::inventory_json (inventory);
}

Result<json> plugin_folder_add_start (const json& args, std::uint64_t)
{
    // Checked first, so a page with an older picker protocol is told to reload instead of getting
    // the platform refusal.
    if (auto protocol = require_folder_picker_protocol (args); ! protocol.ok())
        return error (protocol.error());
    return error (CUSTOM_FOLDERS_OFF);
}

Result<json> plugin_folder_add_poll (const json& args, std::uint64_t connection)
{
    const auto operation = arg_str (args, "operationId");
    if (! operation.ok())
        return error (operation.error());
    return finish_folder_pick (connection, *operation, true);
}

Result<json> plugin_folder_add_cancel (const json& args, std::uint64_t connection)
{
    const auto operation = arg_str (args, "operationId");
    if (! operation.ok())
        return error (operation.error());
    return cancel_folder_pick (connection, *operation, true);
}

Result<json> plugin_folder_remove (const json&, std::uint64_t) { return error (CUSTOM_FOLDERS_OFF); }

Result<json> pick_folder_start (const json& args, std::uint64_t connection)
{
    if (auto protocol = require_folder_picker_protocol (args); ! protocol.ok())
        return error (protocol.error());
    const auto title = arg_str (args, "title", DEFAULT_PICKER_TITLE);
    // The limit counts characters, not bytes: 200 times "é" is 400 bytes and still passes.
    if (character_count (title) > MAX_PICKER_TITLE)
        return error ("title too long");
    // Fails while another pick is current or its dialog is still open, whichever connection
    // started it.
    const auto operation = begin_folder_pick (connection, false, title);
    if (! operation.ok())
        return error (operation.error());
    return json { { "operationId", *operation } };
}

Result<json> pick_folder_poll (const json& args, std::uint64_t connection)
{
    const auto operation = arg_str (args, "operationId");
    if (! operation.ok())
        return error (operation.error());
    // While the dialog is open the answer is pending and the page may ask again. The poll that
    // delivers the outcome also ends the operation, so a further poll with that id fails.
    return finish_folder_pick (connection, *operation, false);
}

Result<json> pick_folder_cancel (const json& args, std::uint64_t connection)
{
    const auto operation = arg_str (args, "operationId");
    if (! operation.ok())
        return error (operation.error());
    // Cancelling forgets the operation but does not close the dialog; a new pick is refused until
    // that dialog has ended.
    return cancel_folder_pick (connection, *operation, false);
}
} // namespace bridge::server::commands
