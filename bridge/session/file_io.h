#pragma once
// Writing files and descriptors safely: whole writes, durable replacement, random names.

#include "bridge/session/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovel_session_lib
{
/** Writes every byte, continuing short writes and interrupted calls; false on any other failure.
    Sockets are written without raising SIGPIPE. */
bool write_all (int fd, std::string_view bytes);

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
} // namespace tovel_session_lib
