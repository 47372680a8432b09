// The text of pairings.json as the bridge reads it at start; a list it accepts must come back the
// same after the bridge writes it out and reads it again.
#include "bridge/server/protocol/pairing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace bridge::server;
    const auto list = parse_pairings (std::string_view (reinterpret_cast<const char*> (data), size));
    if (! list.ok())
        return 0;
    const auto again = parse_pairings (serialise_pairings (*list));
    if (! again.ok() || *again != *list)
        std::abort();
    return 0;
}
