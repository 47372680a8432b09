// Stands in for zenity and xdg-open: appends one line to $TOVEL_FAKE_TOOL_LOG with its own
// name and arguments (separated by \x1f, line feeds written as \n) and exits with
// $TOVEL_FAKE_TOOL_EXIT (default 0).
#include <cstdlib>
#include <fstream>
#include <string>

int main (int argc, char** argv)
{
    std::string line = argv[0];
    line = line.substr (line.rfind ('/') + 1);
    for (int i = 1; i < argc; ++i)
    {
        line += '\x1f';
        for (const char* p = argv[i]; *p != 0; ++p)
            line += *p == '\n' ? std::string ("\\n") : std::string (1, *p);
    }
    if (const char* log = std::getenv ("TOVEL_FAKE_TOOL_LOG"))
        std::ofstream (log, std::ios::app) << line << "\n";
    const char* code = std::getenv ("TOVEL_FAKE_TOOL_EXIT");
    return code != nullptr ? std::atoi (code) : 0;
}
