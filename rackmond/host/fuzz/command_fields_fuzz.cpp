// The engine's reader of command-line fields. The first byte picks the fields a command would read,
// the rest is the line. Once a field has failed, every later one must keep its default.
#include "rackmond/base/HostTakeId.h"
#include "rackmond/host/core/CommandFields.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::uint32_t pick = data[0] << 16;
    const std::string line (reinterpret_cast<const char*> (data + 1), size - 1);
    CommandFields fields (line);
    for (int n = 0; n < 12; ++n)
    {
        const bool failedBefore = fields.failed();
        bool keptDefault = true;
        switch ((pick >> 16) % 7)
        {
            case 0: keptDefault = fields.int32 (-7) == -7; break;
            case 1: keptDefault = fields.uint32 (7) == 7; break;
            case 2: keptDefault = fields.int64 (-9) == -9; break;
            case 3: keptDefault = fields.float32 (0.5f) == 0.5f; break;
            case 4: keptDefault = fields.float64 (2.5) == 2.5; break;
            case 5: keptDefault = fields.word().empty(); break;
            default: keptDefault = fields.rest().empty(); break;
        }
        if (failedBefore && (! keptDefault || ! fields.failed()))
            std::abort();
        pick = pick * 1103515245u + 12345u;
    }

    // A list split at every bar joins back to the text it came from.
    const auto items = CommandFields::splitList (line);
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i)
        joined += (i == 0 ? "" : "|") + items[i];
    if (joined != line)
        std::abort();
    (void) HostTakeId::isValid (line);
    return 0;
}
