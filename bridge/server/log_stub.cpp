// Stand-in for the bridge log until the real one is merged; the lead deletes this file then.
#include "bridge/server/log.h"

#include <cstdio>

namespace bridge::server
{
void log_line (std::string_view text) { std::printf ("%.*s\n", (int) text.size(), text.data()); std::fflush (stdout); }
std::vector<std::string> warnings() { return {}; }
bool is_warning_line (std::string_view) { return false; }
std::string escape_control (std::string_view text) { return std::string (text); }
unsigned long long now_unix() { return 0; }
} // namespace bridge::server
