// The bytes of window_settings.json as the bridge loads them; a record it accepts must come back the
// same after the bridge saves it and loads it again.
#include "bridge/base/audio_settings.h"
#include "bridge/session/core/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace bridge::base;
    std::string text (reinterpret_cast<const char*> (data), size);
    if (! tovel_session_lib::is_valid_utf8 (text))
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
