#include "bridge/server/session_services.h"

#include "bridge/server/pull_frame.h"
#include "bridge/server/router.h"
#include "bridge/server/stream_owners.h"
#include "bridge/session/engine_locator.h"

namespace bridge::server
{
using tovel_session_lib::error;
using tovel_session_lib::Result;

static SessionServices defaults()
{
    SessionServices s;
    s.dispatch = dispatch;
    s.pull_frame = binary_pull;
    s.master_input = [] (std::uint64_t, std::string_view) -> tovel_session_lib::Status
    { return error ("master stream not connected"); };
    s.release_connection = release_connection;
    s.last_tab_left = [] (std::uint64_t) {};
    s.engine_path = []() -> Result<std::string>
    {
        if (const auto engine = tovel_session_lib::engine_locator::locate_engine())
            return engine->string();
        return error ("rackmond was not found beside tovel-bridge or in a development build");
    };
    return s;
}

static SessionServices& installed()
{
    static SessionServices SESSION_SERVICES = defaults();
    return SESSION_SERVICES;
}

const SessionServices& session_services() { return installed(); }

void install_session_services (SessionServices services)
{
    auto fallback = defaults();
    auto& target = installed();
    target.dispatch = services.dispatch ? std::move (services.dispatch) : std::move (fallback.dispatch);
    target.pull_frame = services.pull_frame ? std::move (services.pull_frame) : std::move (fallback.pull_frame);
    target.master_input = services.master_input ? std::move (services.master_input) : std::move (fallback.master_input);
    target.release_connection = services.release_connection ? std::move (services.release_connection)
                                                            : std::move (fallback.release_connection);
    target.last_tab_left = services.last_tab_left ? std::move (services.last_tab_left) : std::move (fallback.last_tab_left);
    target.engine_path = services.engine_path ? std::move (services.engine_path) : std::move (fallback.engine_path);
}
} // namespace bridge::server
