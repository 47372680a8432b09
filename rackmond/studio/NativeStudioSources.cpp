#include "rackmond/studio/NativeStudioSources.h"

#include <sstream>

void NativeStudioSources::reset (double, uint64_t)
{
    loadingId.store (0);
    lastError.clear();
    assets.clear();
}

void NativeStudioSources::poll (double, uint64_t) {}

std::string applyNativeStudioSourceCommand (NativeStudioSources&, NativePcmTimeline&, const std::string& request)
{
    std::istringstream in (request);
    std::string action;
    in >> action;
    if (action == "asset_status")
        return {};
    if (action == "asset_load" || action == "clips" || action == "clips_mix")
        return "native Studio source decoding is not available";
    return "unknown native Studio source action";
}
