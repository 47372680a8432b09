/*
 * Hands out file paths in the temporary folder and streams files from it back to the page. A read
 * passes two gates: validate_temp_path judges the page's text and yields a canonical path, then
 * read_capped_b64 opens that path and judges the opened file again, because folders can change in
 * between. A bounce path is reserved by creating the file, while a freeze path is computed from
 * the track id, so one id gives the same path on every call. Nothing is remembered between calls;
 * the file system holds the only shared state.
 */
#include "bridge/server/commands/temp_files.h"

#include "bridge/server/commands/command_args.h"
#include "bridge/server/protocol/envelope.h"
#include "bridge/session/core/file_io.h"
#include "bridge/session/core/paths.h"
#include "bridge/session/core/text.h"
#include "bridge/session/core/unique_fd.h"
#include "bridge/session/engines/temp_dir.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bridge::server
{
namespace fs = std::filesystem;
using nlohmann::json;
using tovel_session_lib::error;
using tovel_session_lib::lossy_utf8;
using tovel_session_lib::os_error_text;

// Used by the check of the path and by the check of the opened file, so both refusals read the
// same to the page.
static constexpr const char* OUTSIDE_TEMP = "path must be inside the temp directory";

namespace
{
// Containment is judged between canonical paths, so the folder itself must be resolved too: if
// /tmp were a link to /var/tmp, its files would resolve under /var/tmp and never match "/tmp".
Result<std::string> canonical_temp_dir()
{
    const auto folder = tovel_session_lib::temp_dir();
    if (! folder.ok())
        return error (folder.error());
    return tovel_session_lib::paths::real_path (folder->string());
}

std::string too_large (std::uint64_t size)
{
    // Integer division rounds down to whole MB, so a file one byte over the cap is reported as "40
    // MB, limit 40 MB".
    return "file too large to stream over the bridge (" + std::to_string (size / 1048576) + " MB, limit "
           + std::to_string (READ_CAP_BYTES / 1048576) + " MB)";
}

std::string hex_digest (std::string_view text, std::size_t digits)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest (text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // Each byte adds two digits, so 12 digits take the first six bytes of the digest. An odd count
    // overshoots by one, which the resize below trims: for 5 the text grows to 6 and is cut back.
    for (unsigned int i = 0; i < length && out.size() < digits; ++i)
    {
        out.push_back (HEX[digest[i] >> 4]);
        out.push_back (HEX[digest[i] & 15]);
    }
    out.resize (std::min (out.size(), digits));
    return out;
}

// Only computes the name and creates nothing. With the prefix "tovel-freeze-", track "7" gives
// "tovel-freeze-7.wav"; the prefix is what keeps the two kinds of freeze of one track apart.
Result<json> freeze_path (const json& args, const char* prefix)
{
    const auto track = arg_str (args, "trackId");
    if (! track.ok())
        return error (track.error());
    const auto path = temp_file_path (std::string (prefix) + freeze_file_stem (*track) + ".wav");
    if (! path.ok())
        return error (path.error());
    return json (*path);
}

Result<json> read_temp_file (const json& args, bool wav_only)
{
    const auto checked = arg_temp_path (args);
    if (! checked.ok())
        return error (checked.error());
    if (wav_only)
    {
        // The page's own text: "x.wav/." is refused though its checked form ends in "x.wav".
        std::string lower = arg_str (args, "path", std::string());
        // Lowers ASCII letters by hand, so the process locale has no say in which suffix is
        // accepted.
        std::transform (lower.begin(), lower.end(), lower.begin(),
                        [] (unsigned char c) { return static_cast<char> (c >= 'A' && c <= 'Z' ? c + 32 : c); });
        if (! lower.ends_with (".wav"))
            return error ("not a .wav path");
    }
    return read_capped_b64 (*checked);
}
} // namespace

// Only the parent is resolved, because a recording's target need not exist yet. "/tmp/a.wav"
// splits into the parent "/tmp", which must resolve, and the name "a.wav", which is joined back
// unresolved.
Result<fs::path> validate_temp_path (const std::string& path)
{
    // The system reads a path up to its first NUL: "notes\0.wav" would open "notes".
    if (path.find ('\0') != std::string::npos)
        return error ("invalid path: " + os_error_text (EINVAL));
    const auto temp = canonical_temp_dir();
    if (! temp.ok())
        return error (temp.error());

    auto parts = tovel_session_lib::paths::components (path);
    const bool absolute = ! parts.empty() && parts.front() == "/";
    if (absolute)
        parts.erase (parts.begin());
    // The path "/" has nothing left once its root is removed, and back() below needs at least one
    // part.
    if (parts.empty())
        return error ("invalid path");
    const auto& name = parts.back();
    std::string parent = absolute ? "/" : "";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        parent += (i == 0 ? "" : "/") + parts[i];

    const auto canonical_parent = tovel_session_lib::paths::real_path (parent);
    if (! canonical_parent.ok())
        return error ("invalid path: " + canonical_parent.error());
    // Compared after resolving: "/tmp/../etc/a.wav" begins with "/tmp" as text, yet its parent is
    // "/etc".
    if (! tovel_session_lib::paths::is_inside (*canonical_parent, *temp))
        return error (OUTSIDE_TEMP);
    // ".." would name the parent's parent, outside what was checked.
    if (name == "..")
        return error ("invalid path");

    const fs::path target = fs::path (*canonical_parent) / name;
    struct stat info {};
    // lstat looks at the link itself, so a dangling link is refused as well. A failing lstat is
    // accepted, since it is the normal result for a file still to be written.
    if (::lstat (target.c_str(), &info) == 0 && S_ISLNK (info.st_mode))
        return error ("path must not be a symbolic link");
    return target;
}

Result<fs::path> arg_temp_path (const json& args)
{
    const auto path = arg_str (args, "path");
    if (! path.ok())
        return error (path.error());
    return validate_temp_path (*path);
}

// Opens first and asks questions through the descriptor, so type, place, size and content all
// concern the same file even if the path is changed meanwhile.
Result<json> read_capped_b64 (const fs::path& path)
{
    const auto read_error = [] (const std::string& why) { return error ("read: " + why); };
    // Non-blocking so that a FIFO cannot stall the session in open().
    const tovel_session_lib::UniqueFd fd (::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (! fd.valid())
        return read_error (os_error_text (errno));
    struct stat info {};
    if (::fstat (fd.get(), &info) != 0)
        return read_error (os_error_text (errno));
    // Opening for reading also succeeds on a folder or a FIFO, so the type has to be checked here.
    if (! S_ISREG (info.st_mode))
        return read_error ("not a regular file");

    // The file actually opened, wherever the path's folders lead by now.
    const auto temp = canonical_temp_dir();
    if (! temp.ok())
        return error (temp.error());
    // O_NOFOLLOW covers the last component only. A parent folder swapped for a link after
    // validation shows up here, in the place the descriptor really leads to.
    const auto opened = tovel_session_lib::paths::real_path ("/proc/self/fd/" + std::to_string (fd.get()));
    if (! opened.ok() || ! tovel_session_lib::paths::is_inside (*opened, *temp))
        return error (OUTSIDE_TEMP);

    const auto size = static_cast<std::uint64_t> (info.st_size);
    if (size > READ_CAP_BYTES)
        return error (too_large (size));
    // One byte past the cap shows a file that grew since fstat.
    const auto bytes = tovel_session_lib::read_all (fd.get(), READ_CAP_BYTES + 1, tovel_session_lib::AtLimit::Stop,
                                                    static_cast<std::size_t> (size));
    if (! bytes.ok())
        return read_error (bytes.error());
    if (bytes->size() > READ_CAP_BYTES)
        return error (too_large (bytes->size()));
    return bin_b64 (*bytes);
}

std::string freeze_file_stem (std::string_view id)
{
    std::string stem;
    bool plain = true;
    for (std::size_t i = 0; i < id.size();)
    {
        // Unsigned, because a signed char would make 0xC3 negative and the lead-byte test below
        // would miss it.
        const auto byte = static_cast<unsigned char> (id[i]);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
        {
            stem.push_back (static_cast<char> (byte));
            ++i;
            continue;
        }
        plain = false;
        stem.push_back ('_');
        // A multi-byte character is one character: skip its continuation bytes.
        ++i;
        // In UTF-8 the two bytes of "é", C3 A9, give one "_". A stray continuation byte is below
        // 0xC0 and gets a "_" of its own.
        if (byte >= 0xC0)
            while (i < id.size() && (static_cast<unsigned char> (id[i]) & 0xC0) == 0x80)
                ++i;
    }
    // "a b", "a/b" and "a_b" read the same; the digest keeps their files apart. A plain id has
    // no "-", so it can never meet a digested stem.
    return plain ? stem : stem + "-" + hex_digest (id, 12);
}

// Joins without checking or creating. An absolute name would replace the folder in the join, so
// callers pass a bare file name.
Result<std::string> temp_file_path (std::string_view name)
{
    const auto folder = tovel_session_lib::temp_dir();
    if (! folder.ok())
        return error (folder.error());
    return lossy_utf8 ((*folder / fs::path (std::string (name))).string());
}

Result<std::string> create_bounce_path()
{
    const auto folder = tovel_session_lib::temp_dir();
    if (! folder.ok())
        return error (folder.error());
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (since).count();
    const std::string stamp = std::to_string (ms < 0 ? 0ull : static_cast<unsigned long long> (ms));
    // The first try uses the bare stamp, later ones add "-1", "-2" and so on, for bounces started
    // within the same millisecond.
    for (int attempt = 0; attempt < 10000; ++attempt)
    {
        std::string name = "tovel-bridge-bounce-" + stamp;
        if (attempt > 0)
            name.append ("-").append (std::to_string (attempt));
        name.append (".wav");
        const auto path = *folder / name;
        // O_EXCL makes the test for a free name and its creation one step, so two callers cannot
        // both get it. The empty file stays behind to hold the name.
        const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
        {
            ::close (fd);
            return lossy_utf8 (path.string());
        }
        // Another number helps only when the name is taken; a missing permission or a full disk
        // would fail for the next name too.
        if (errno != EEXIST)
            return error ("could not create the bounce file " + lossy_utf8 (path.string()) + ": " + os_error_text (errno));
    }
    return error ("could not create the bounce file: every name is taken");
}
} // namespace bridge::server

namespace bridge::server::commands
{
Result<json> vst3_bounce_temp_path (const json&, std::uint64_t)
{
    const auto path = create_bounce_path();
    if (! path.ok())
        return error (path.error());
    return json (*path);
}

Result<json> vst3_temp_freeze_path (const json& args, std::uint64_t) { return freeze_path (args, "tovel-freeze-"); }

Result<json> vst3_track_freeze_temp_path (const json& args, std::uint64_t) { return freeze_path (args, "tovel-tfreeze-"); }

Result<json> vst3_read_bounce (const json& args, std::uint64_t) { return read_temp_file (args, false); }

Result<json> vst3_read_wav (const json& args, std::uint64_t) { return read_temp_file (args, true); }
} // namespace bridge::server::commands
