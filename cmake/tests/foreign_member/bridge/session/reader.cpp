/*
 * Defines size alone, as a constant 0; skip is defined in bridge/base/log.cpp.
 */
#include "bridge/session/reader.h"

int Reader::size ()
{
    return 0;
}
