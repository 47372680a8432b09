/*
 * Picks a refusal's wording from the dynamic type of the caught exception.
 */
#include "rackmond/host/core/RequestRefusal.h"

std::string refusalText (std::string_view request, const std::exception& cause)
{
    std::string text (request);
    text += " refused: ";
    // Any cause that is not a std::system_error reads as out of memory, and its what() is dropped.
    if (dynamic_cast<const std::system_error*> (&cause) != nullptr)
        text += std::string ("cannot start a thread (") + cause.what() + ")";
    else
        text += "out of memory";
    return text;
}
