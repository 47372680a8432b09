#pragma once
// Naming the calling thread, as the process monitor shows it.

#include <string_view>

namespace tovel_session_lib
{
/** Names the calling thread; Linux keeps 15 characters, so longer names are cut. A failure is ignored. */
void set_thread_name (std::string_view name);
} // namespace tovel_session_lib
