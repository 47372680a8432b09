// The text of pairings.json as the bridge reads it at start; a list it accepts must come back the
// same after the bridge writes it out and reads it again.
#include "bridge/server/pairing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace bridge::server;
    std::vector<Pairing> list;
    if (! parse_pairings (std::string_view (reinterpret_cast<const char*> (data), size), list))
        return 0;
    std::vector<Pairing> again;
    if (! parse_pairings (serialise_pairings (list), again) || again != list)
        std::abort();
    return 0;
}
