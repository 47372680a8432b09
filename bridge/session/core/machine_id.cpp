/*
 * Gives an installation a lasting identifier by keeping it as hex text in a file under
 * session_dir(). machine_id_impl reads that file, trims and checks the text, and returns it when
 * it passes; otherwise it draws a new identifier and writes it there. Nothing is cached in memory,
 * so each call goes back to the file.
 */
#include "bridge/session/core/machine_id.h"

#include "bridge/session/core/file_io.h"
#include "bridge/session/core/text.h"

#include "bridge/session/core/config_dir.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace tovel_session_lib
{
static constexpr const char* MACHINE_ID_FILE = "machine_id";
// Lower than what is written here: 16 random bytes make 32 digits, yet a stored value of 16 digits
// is accepted as well.
static constexpr std::size_t MIN_STORED_DIGITS = 16;
static constexpr std::size_t NEW_ID_BYTES = 16;


// The text with Unicode white space trimmed from both ends; nothing when it is not valid UTF-8.
static std::optional<std::string> trimmed_utf8 (const std::string& text)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*> (text.data());
    const auto length = static_cast<int32_t> (text.size());
    int32_t begin = -1, end = 0;
    for (int32_t i = 0; i < length;)
    {
        const int32_t start = i;
        UChar32 c = 0;
        // Moves i past one whole code point and sets c negative when the bytes are ill-formed, so
        // start has to be noted beforehand.
        U8_NEXT (bytes, i, length, c);
        if (c < 0)
            return std::nullopt;
        if (! u_isUWhiteSpace (c))
        {
            if (begin < 0)
                begin = start;
            // Moves on with each character that is not white space, so inner spaces stay and
            // trailing ones fall away: for " ab \n" begin is 1 and end is 3, giving "ab".
            end = i;
        }
    }
    // Empty or all-white text gives an empty string, which is_valid_stored then refuses for its
    // length.
    return begin < 0 ? std::string() : text.substr (static_cast<std::size_t> (begin), static_cast<std::size_t> (end - begin));
}

static bool is_valid_stored (const std::string& value)
{
    if (value.size() < MIN_STORED_DIGITS)
        return false;
    for (const char c : value)
        if (! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

static std::optional<std::string> read_text (const std::filesystem::path& file)
{
    auto text = read_file (file);
    if (! text.ok())
        return std::nullopt;
    return std::move (*text);
}

static Result<std::string> new_identifier()
{
    return random_hex (NEW_ID_BYTES);
}

static Status write_text (const std::filesystem::path& file, const std::string& text)
{
    const int fd = ::open (file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return error (os_error_text (errno));
    std::size_t written = 0;
    while (written < text.size())
    {
        const auto n = ::write (fd, text.data() + written, text.size() - written);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            // Kept before close, which may change errno.
            const int err = errno;
            ::close (fd);
            return error (os_error_text (err));
        }
        written += static_cast<std::size_t> (n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close (fd) != 0)
        return error (os_error_text (errno));
    return {};
}

Result<std::string> machine_id_impl()
{
    // HOME must be set even when XDG_CONFIG_HOME supplies the folder. An empty HOME passes the
    // null test, but without an absolute XDG_CONFIG_HOME the folder is then ./TovelSession and is
    // refused as relative.
    const char* home = std::getenv ("HOME");
    const auto folder = session_dir();
    // Without a home there is no stable place; a relative folder would follow the working directory.
    if (home == nullptr || ! folder.is_absolute())
        return error ("no HOME");

    std::error_code ec;
    // A folder that already exists is not an error here.
    std::filesystem::create_directories (folder, ec);
    if (ec)
        return error ("mkdir " + folder.string() + ": " + os_error_text (ec.value()));

    const auto file = folder / MACHINE_ID_FILE;
    // The trimmed value is returned, so a line feed at the end of the file does not alter the
    // identifier. Text that fails a check falls through and is replaced below.
    if (const auto text = read_text (file))
        if (const auto value = trimmed_utf8 (*text); value && is_valid_stored (*value))
            return *value;

    auto id = new_identifier();
    if (! id)
        return id;
    // An identifier that could not be saved is not handed out, since the next call would produce a
    // different one.
    if (const auto written = write_text (file, *id); ! written)
        return error ("write machine_id: " + written.error());
    return id;
}
} // namespace tovel_session_lib
