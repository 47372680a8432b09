// The bytes of window_settings.json as the shell loads them; a record it accepts must come back the
// same after the shell saves it and loads it again.
#include "bridge/shell/audio_settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace bridge::shell;
    std::string text (reinterpret_cast<const char*> (data), size);
    if (! settings::valid_utf8 (text))
        return 0;
    if (text.starts_with ("\xEF\xBB\xBF"))
        text.erase (0, 3);
    const auto record = settings::parse (text);
    if (! record.ok())
        return 0;
    const auto again = settings::parse (settings::serialise (*record));
    if (! again.ok() || *again != *record)
        std::abort();
    return 0;
}
