#pragma once
// What a page session reaches of the rest of the bridge: the command router, master input, pulled
// audio, the release of what a connection owns, the idle teardown and the engine path. Each has a
// default: the module itself where it is wired in, else a stand-in until it is.

#include "bridge/session/result.h"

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
    /** The command router: every admitted command that is not a pairing command.
        Default: the router's dispatch. */
    std::function<tovel_session_lib::Result<nlohmann::json> (std::string_view command, const nlohmann::json& args,
                                                             std::uint64_t connection)>
        dispatch;

    /** vst3_pull_audio with bin true: the binary frame to send for the request.
        Default: binary_pull. */
    std::function<tovel_session_lib::Result<std::string> (std::uint64_t request_id, const nlohmann::json& args,
                                                          std::uint64_t connection)>
        pull_frame;

    /** One binary master-input frame's payload (after its 5-byte header), owner check included.
        Default: "master stream not connected". */
    std::function<tovel_session_lib::Status (std::uint64_t connection, std::string_view payload)> master_input;

    /** Releases the streams, audio inserts and folder pick a connection owns, when its session ends.
        Default: the stream owners' release_connection. */
    std::function<void (std::uint64_t connection)> release_connection;

    /** Runs when the last admitted tab has left, with the idle-teardown generation that started.
        Default: nothing (main installs the idle teardown). */
    std::function<void (std::uint64_t generation)> last_tab_left;

    /** The engine executable's path for the status page, or the locator's error text. */
    std::function<tovel_session_lib::Result<std::string>()> engine_path;
};

/** The installed services (defaults until install_session_services). */
const SessionServices& session_services();

/** Replaces the services; empty members keep their defaults. */
void install_session_services (SessionServices services);
} // namespace bridge::server
