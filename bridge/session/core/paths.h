#pragma once
// The path rules the security checks share: components, canonical paths, and whether a canonical
// path lies inside a canonical root.

#include "bridge/session/core/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace tovel_session_lib::paths
{
/** The components as the path rules read them: a leading "/" is one; repeated and trailing "/"
    and inner "." components say nothing (only a leading "." of a relative path is one). */
std::vector<std::string> components (std::string_view path);

/** realpath(3): the canonical path, or the system's error sentence; a text holding a NUL is
    refused as an invalid argument. */
Result<std::string> real_path (const std::string& path);

/** Component-wise test of two absolute texts: inside when the root's components begin the path's
    (the root itself counts; "/a/VST3x" is not inside "/a/VST3"). A relative text is never inside. */
bool is_inside (std::string_view path, std::string_view root);
} // namespace tovel_session_lib::paths
