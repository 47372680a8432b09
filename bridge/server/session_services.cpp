#include "bridge/server/session_services.h"

#include "bridge/server/idle_teardown.h"
#include "bridge/server/commands/pull_frame.h"
#include "bridge/server/commands/router.h"
#include "bridge/server/commands/stream_owners.h"
#include "bridge/server/vst3_host_binary.h"
#include "bridge/base/log.h"
#include "bridge/session/engines/native_master.h"
#include "bridge/session/core/session_log.h"
#include "bridge/session/engines/temp_dir.h"

namespace bridge::server
{
using tovel_session_lib::error;
using tovel_session_lib::Result;
using tovel_session_lib::Status;

static SessionServices& installed()
{
    static SessionServices SESSION_SERVICES;
    return SESSION_SERVICES;
}

const SessionServices& session_services() { return installed(); }

Status with_legacy_master (std::uint64_t connection, std::string_view payload)
{
    if (auto owned = guard_stream_owner (NATIVE_MASTER_STREAM, connection, false); ! owned.ok())
        return owned;
    return tovel_session_lib::vst3_host::master_push (payload);
}

SessionServices shipped_session_services()
{
    SessionServices s;
    s.dispatch = dispatch;
    s.pull_frame = binary_pull;
    s.master_input = with_legacy_master;
    s.release_connection = release_connection;
    s.last_tab_left = start_idle_teardown;
    s.engine_path = []() -> Result<std::string> {
        auto engine = vst3_host_binary();
        if (! engine.ok())
            return error (engine.error());
        return engine->string();
    };
    return s;
}

Status install_session_services (SessionServices services)
{
    const std::pair<bool, const char*> members[] = {
        { bool (services.dispatch), "dispatch" },
        { bool (services.pull_frame), "pull_frame" },
        { bool (services.master_input), "master_input" },
        { bool (services.release_connection), "release_connection" },
        { bool (services.last_tab_left), "last_tab_left" },
        { bool (services.engine_path), "engine_path" },
    };
    for (const auto& [present, name] : members)
        if (! present)
            return error (std::string ("session service missing: ") + name);
    installed() = std::move (services);
    return {};
}

Status wire_session_services()
{
    // What the session library says on its own (an engine that ended, a line too long to keep)
    // goes into the bridge's log.
    tovel_session_lib::set_log_sink ([] (std::string_view text) { bridge::base::log_line (text); });
    // Settled now, so that a folder made in place of a per-user one that cannot be ours is logged
    // at start and kept from then on.
    if (const auto temp = tovel_session_lib::temp_dir(); ! temp.ok())
        bridge::base::log_line ("[bridge] WARNING: " + temp.error() + "; bounces, freezes and captures cannot be written");
    return install_session_services (shipped_session_services());
}
} // namespace bridge::server
