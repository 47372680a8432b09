/*
 * Turns an engine's JSON recording reply into a Status or a log line, both by way of error_of,
 * which keeps an unreadable reply (nothing) apart from a success (an empty text).
 */
#include "bridge/session/engines/recording_replies.h"

#include "bridge/session/core/json_reader.h"
#include "bridge/session/core/session_log.h"
#include "bridge/session/core/text.h"
#include "bridge/session/engines/reply_channel.h"

#include <string>

namespace tovel_session_lib::vst3_host
{
namespace
{
    /** The reply's error text; nothing when the reply is not a recording reply. */
    std::optional<std::string> error_of (std::string_view reply)
    {
        const auto read = json_reader::read_json (reply);
        if (! read.ok() || ! read->is_object())
            return std::nullopt;
        const auto found = read->find ("error");
        if (found == read->end() || ! found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    }
} // namespace

Status recording_status (std::string_view reply)
{
    // Tested first, so that the caller hears of a discarded reply and not of an unreadable one.
    if (reply == OVERLONG_REPLY)
        return error (OVERLONG_REPLY_ERROR);
    const auto failure = error_of (reply);
    // The cut at 200 bytes can split a UTF-8 character, hence lossy_utf8.
    if (! failure)
        return error ("unreadable recording reply: " + lossy_utf8 (reply.substr (0, 200)));
    if (! failure->empty())
        return error (*failure);
    return {};
}

void log_recording_reply (std::string_view whose, std::string_view reply)
{
    // Unlike recording_status, this passes over an unreadable reply in silence.
    if (const auto failure = error_of (reply); failure && ! failure->empty())
        session_log ("warning: " + std::string (whose) + ": " + *failure);
}
} // namespace tovel_session_lib::vst3_host
