/*
 * Checks length first, then each character, so uppercase, empty or separated ids fail.
 */
#include "rackmond/base/HostTakeId.h"

#include <algorithm>

bool HostTakeId::isValid (const std::string& id)
{
    return id.size() == 32
        && std::all_of (id.begin(), id.end(), [] (char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
