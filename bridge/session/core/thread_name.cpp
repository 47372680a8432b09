/*
 * Names the calling thread, cutting by bytes because pthread_setname_np refuses names over 15
 * bytes.
 */
#include "bridge/session/core/thread_name.h"

#include <pthread.h>
#include <string>

namespace tovel_session_lib
{
void set_thread_name (std::string_view name)
{
    const std::string cut (name.substr (0, 15));
    (void) ::pthread_setname_np (::pthread_self(), cut.c_str());
}
} // namespace tovel_session_lib
