// The shared engine's master_hello and audio_devices replies as the shell reads them for the device
// watchers and the settings window. They come from the engine's standard output, where a hosted
// plug-in may print anything.
#include "bridge/shell/engine_audio_state.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace bridge::shell;
    const std::string_view reply (reinterpret_cast<const char*> (data), size);
    (void) live_state_from_hello (reply);
    (void) err_gen_from_hello (reply);
    (void) parse_devices (reply);
    return 0;
}
