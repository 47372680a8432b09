#pragma once
// Reading and writing files and descriptors safely: whole reads and writes, durable replacement,
// random names.

#include "bridge/session/core/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace tovel_session_lib
{
/** Writes every byte, continuing short writes and interrupted calls; false on any other failure.
    Sockets are written without raising SIGPIPE. */
bool write_all (int fd, std::string_view bytes);

/** What a whole read does once `limit` bytes are in. */
enum class AtLimit
{
    Stop,  // reads no further (a caller reads one past its cap to see a file that grew)
    Drain, // reads on to the end and drops the rest, so the writer never blocks
};

/** Reads a descriptor to its end, continuing short and interrupted reads, keeping at most `limit`
    bytes; fails with the system's error text. `expected`, the size the caller knows, sizes the first
    buffer. */
Result<std::string> read_all (int fd, std::size_t limit = std::numeric_limits<std::size_t>::max(),
                              AtLimit atLimit = AtLimit::Stop, std::size_t expected = 0);

/** The whole file; fails with the system's error text. */
Result<std::string> read_file (const std::filesystem::path& file);

/** Sets a socket's SO_RCVTIMEO or SO_SNDTIMEO; false when the system refuses. */
bool set_socket_timeout (int fd, int option, std::chrono::milliseconds timeout);

/** `bytes` random bytes from the operating system's secure generator, as 2 x bytes lower-case
    hex digits; fails with "random bytes: <system error>". */
Result<std::string> random_hex (std::size_t bytes);

/** Who may read a replaced file: the default mode (0666 less the umask), or the owner alone (0600). */
enum class FileAccess
{
    Default,
    OwnerOnly
};

/** Replaces a file so that a crash leaves either the old or the new text, never a torn one: a new
    file in the same folder (created exclusively, with its final mode from the start), written,
    flushed to storage, renamed over the old one, and the folder flushed. The temporary file is
    removed on failure. */
Status replace_file (const std::filesystem::path& file, std::string_view text, FileAccess access = FileAccess::Default);

/** Renames a file that could not be read to <name>.unreadable (.unreadable-2 to -100 when that is
    taken), never over another file, so that a new file put in its place loses nothing; the name
    it was given, or the system's error text. */
Result<std::filesystem::path> keep_unreadable_aside (const std::filesystem::path& file);
} // namespace tovel_session_lib
