// Numbers the bridge writes onto engine lines, read back by the engine's own field reader: every
// 64-bit and 32-bit float must come back as itself, never in an exponent form.
#include "bridge/session/engines/engine_numbers.h"
#include "rackmond/host/core/CommandFields.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
template <typename T>
bool reads_back (T value)
{
    const std::string text = tovel_session_lib::engine_number (value);
    if (text.find_first_of ("eE") != std::string::npos)
        return false;
    const std::string line = text + " 7";
    CommandFields fields (line);
    T read;
    if constexpr (sizeof (T) == 8)
        read = fields.float64 (0.0);
    else
        read = fields.float32 (0.0f);
    if (fields.failed() || fields.int32 (0) != 7)
        return false;
    if (std::isnan (value))
        return std::isnan (read);
    return read == value && std::signbit (read) == std::signbit (value);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size >= sizeof (double))
    {
        double wide;
        std::memcpy (&wide, data, sizeof wide);
        if (! reads_back (wide))
            std::abort();
    }
    if (size >= sizeof (float))
    {
        float narrow;
        std::memcpy (&narrow, data + size - sizeof narrow, sizeof narrow);
        if (! reads_back (narrow))
            std::abort();
    }
    return 0;
}
