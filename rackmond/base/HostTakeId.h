#pragma once

#include <string>

/** The id the bridge gives a take, input or Studio: 32 lowercase hexadecimal digits. */
class HostTakeId
{
public:
    /** The id has that form. */
    static bool isValid (const std::string& id);
};
