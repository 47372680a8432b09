// The rack text at the end of a rack command, read by both readers. The first byte chooses the
// reader and whether tune devices and an external key are allowed.
#include "rackmond/dsp/NativeRackText.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::istringstream text (std::string (reinterpret_cast<const char*> (data + 1), size - 1));
    NativeChainSettings out;
    if ((data[0] & 4) != 0)
        (void) readNativeChain (text, out);
    else
        (void) readNativeRack (text, out, (data[0] & 1) != 0, (data[0] & 2) != 0);
    return 0;
}
