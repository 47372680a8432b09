#pragma once
// The installation id: a stable random identifier of this installation, kept in the session folder.

#include "bridge/session/core/result.h"

#include <string>

namespace tovel_session_lib
{
/** The stored id when the machine_id file holds at least 16 hex digits (trimmed, case kept); otherwise
    a new id of 16 random bytes as 32 lowercase hex digits, written to the file first. */
Result<std::string> machine_id_impl();
} // namespace tovel_session_lib
