#pragma once
// The studio's project name as the page last set it, shown by the settings window.

#include "bridge/session/core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace bridge::server
{
using tovel_session_lib::Result;

/** The most characters (Unicode scalar values) a project name keeps. */
inline constexpr std::size_t MAX_PROJECT_NAME_CHARS = 80;

/** Drops every control character (U+0000..U+001F, U+007F..U+009F) and keeps the first 80 of the
    remaining characters; every other character, blanks and line separators included, stays. */
std::string clean_project_name (std::string_view text);

/** A copy of PROJECT_NAME: empty until a page sets one. Any thread. */
std::string project_name();

/** Replaces PROJECT_NAME. Any thread. */
void set_project_name (std::string name);
} // namespace bridge::server

namespace bridge::server::commands
{
/** `name` (""): the cleaned name becomes the project name. Never fails. */
Result<nlohmann::json> bridge_set_project (const nlohmann::json& args, std::uint64_t connection);
} // namespace bridge::server::commands
