// The text of the library_roots file as the bridge reads it at its first library command.
#include "bridge/server/commands/library_roots.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    (void) bridge::server::parse_library_roots (std::string_view (reinterpret_cast<const char*> (data), size));
    return 0;
}
