#pragma once
// What a page session reaches of the rest of the bridge: the command router, master input, pulled
// audio, the release of what a connection owns, the idle teardown and the engine path. The shipped
// program and every test program install them through wire_session_services, so that a test of the
// listener runs the wiring tovel-bridge runs.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bridge::server
{
/** The hooks a page session and the status page call. Install them before the accept thread starts;
    they are read, never changed, while connections run. */
struct SessionServices
{
    /** The command router: every admitted command that is not a pairing command. */
    std::function<tovel_session_lib::Result<nlohmann::json> (std::string_view command, const nlohmann::json& args,
                                                             std::uint64_t connection)>
        dispatch;

    /** vst3_pull_audio with bin true: the binary frame to send for the request, written into the
        session's buffer (which keeps its memory from one pull to the next). */
    std::function<tovel_session_lib::Status (std::uint64_t request_id, const nlohmann::json& args, std::uint64_t connection,
                                             std::string& frame)>
        pull_frame;

    /** One binary master-input frame's payload (after its 5-byte header), owner check included. */
    std::function<tovel_session_lib::Status (std::uint64_t connection, std::string_view payload)> master_input;

    /** Releases the streams, audio inserts and folder pick a connection owns, when its session ends. */
    std::function<void (std::uint64_t connection)> release_connection;

    /** Runs when the last admitted tab has left, with the idle-teardown generation that started. */
    std::function<void (std::uint64_t generation)> last_tab_left;

    /** The engine executable's path for the status page, or the locator's error text. */
    std::function<tovel_session_lib::Result<std::string>()> engine_path;
};

/** Master input of a page: refused with the owner text while another connection owns the native
    master, else the payload is queued for the engine (master_push). */
tovel_session_lib::Status with_legacy_master (std::uint64_t connection, std::string_view payload);

/** The services of the shipped bridge: dispatch, binary_pull, with_legacy_master,
    release_connection, start_idle_teardown and the engine beside the running executable. */
SessionServices shipped_session_services();

/** Installs the services. A set with a member missing is refused ("session service missing:
    {member}") and changes nothing. */
tovel_session_lib::Status install_session_services (SessionServices services);

/** Installs shipped_session_services(): what main and the test programs run before serving. */
tovel_session_lib::Status wire_session_services();

/** The installed services; every member is empty until something is installed. */
const SessionServices& session_services();
} // namespace bridge::server
