/*
 * Each command first turns the page's `folder` into an authorised canonical path through
 * library_folder, then gives that path to the local_project functions and wraps the outcome as
 * JSON. A refused folder ends the command before the disk content is listed or read.
 */
#include "bridge/server/commands/library_commands.h"

#include "bridge/server/commands/command_args.h"
#include "bridge/server/commands/command_results.h"
#include "bridge/server/protocol/envelope.h"
#include "bridge/server/commands/library_roots.h"
#include "bridge/session/library/local_library.h"

namespace bridge::server::commands
{
using nlohmann::json;
using tovel_session_lib::error;
namespace local_project = tovel_session_lib::local_project;

// The page's folder, admitted as an authorised root and replaced by its canonical path.
static Result<std::string> library_folder (const json& args)
{
    const auto folder = arg_str (args, "folder");
    if (! folder.ok())
        return folder;
    return guard_library_root (*folder);
}

Result<json> local_library_list (const json& args, std::uint64_t)
{
    const auto folder = library_folder (args);
    if (! folder.ok())
        return error (folder.error());
    return json_result (local_project::local_library_list_impl (*folder));
}

Result<json> local_library_browse (const json& args, std::uint64_t)
{
    const auto folder = library_folder (args);
    if (! folder.ok())
        return error (folder.error());
    // Without a `subPath` the empty default browses the folder itself.
    return json_result (local_project::local_library_browse_impl (*folder, arg_str (args, "subPath", "")));
}

Result<json> local_library_read (const json& args, std::uint64_t)
{
    const auto folder = library_folder (args);
    if (! folder.ok())
        return error (folder.error());
    const auto rel = arg_str (args, "relPath");
    if (! rel.ok())
        return error (rel.error());
    const auto bytes = local_project::local_library_read_impl (*folder, *rel);
    if (! bytes.ok())
        return error (bytes.error());
    // The bytes are already in memory when this limit is applied, and a file of exactly
    // MAX_READ_BYTES passes. The division rounds down, so 42467328 bytes (40.5 MiB) is reported as
    // 40 MB.
    if (bytes->size() > local_project::MAX_READ_BYTES)
        return error ("sample too large to stream over the bridge (" + std::to_string (bytes->size() / 1048576) + " MB)");
    // Base64 adds a third, so 30 MiB of audio becomes 40 MiB of text; the limit above counts the
    // raw bytes.
    return bin_b64 (*bytes);
}
} // namespace bridge::server::commands
