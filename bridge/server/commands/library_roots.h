#pragma once
// The sample-library folders the user authorised through the folder picker, kept in the
// support folder's file library_roots; every local-library command passes its folder through
// guard_library_root first.

#include "bridge/session/core/result.h"

#include <set>
#include <string>
#include <string_view>

namespace bridge::server
{
using tovel_session_lib::Result;

/** The refusal of a folder outside every authorised root. */
inline constexpr const char* UNAUTHORIZED_LIBRARY_ROOT =
    "folder is not an authorized sample library — choose it with the folder picker first";

/** The file, in the support folder, that keeps the root keys: one per line, "\n" between them. */
inline constexpr const char* LIBRARY_ROOTS_FILE = "library_roots";

/** The key of a folder: its canonical absolute path, byte for byte (the folder must exist);
    or "bad folder: {}" with the system's error text. */
Result<std::string> canon_key (const std::string& path);

/** Adds the folder's key to the authorised roots and rewrites library_roots when the key is new.
    Silent on every failure: a folder that cannot be resolved, or whose path holds a line break
    (it could not be read back as one line), is simply not authorised. */
void authorize_library_root (const std::string& path);

/** Admits a folder that is, or lies inside, an authorised root; returns its canonical path,
    which callers use in place of the page's text. A refusal is logged. */
Result<std::string> guard_library_root (const std::string& folder);

/** The keys held in a library_roots file's text: lines split at "\n", a "\r" at a line's end and
    leading blanks dropped, empty lines skipped. Trailing blanks stay: they are part of a path. */
std::set<std::string> parse_library_roots (std::string_view text);
} // namespace bridge::server
