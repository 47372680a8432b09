// Prints what a started child inherited: its open descriptors above the standard three, its
// blocked and ignored signal masks, then echoes stdin to stdout.
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <string>

int main()
{
    std::string fds;
    if (DIR* dir = ::opendir ("/proc/self/fd"))
    {
        const int own = ::dirfd (dir);
        while (const dirent* entry = ::readdir (dir))
        {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const int fd = std::stoi (name);
            if (fd > 2 && fd != own)
                fds += (fds.empty() ? "" : ",") + name;
        }
        ::closedir (dir);
    }
    std::cout << "fds " << (fds.empty() ? "none" : fds) << "\n";
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("SigBlk:", 0) == 0 || line.rfind ("SigIgn:", 0) == 0)
            std::cout << line << "\n";
    std::cout.flush();
    for (std::string line; std::getline (std::cin, line);)
        std::cout << "echo " << line << std::endl;
    return 7;
}
