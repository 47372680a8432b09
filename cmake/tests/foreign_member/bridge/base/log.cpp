#include "bridge/base/log.h"
#include "bridge/session/reader.h"

// int Log::flush () in a comment is no definition.
void Log::flush ()
{
}

int Reader::skip ()
{
    return 1;
}
