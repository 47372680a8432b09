#pragma once

#include "test_support/FileText.h"

#include <sstream>
#include <string>

namespace tovel_test
{
/** The processor as /proc/cpuinfo names it, with the clock it reports for the first core:
    what a benchmark prints beside its figures. */
inline std::string cpu_model()
{
    std::istringstream lines (read_file ("/proc/cpuinfo"));
    std::string line, model = "unknown processor", clock;
    const auto value = [&] { return line.substr (line.find (':') + 2); };
    while (std::getline (lines, line) && clock.empty())
    {
        if (line.rfind ("model name", 0) == 0 && line.find (':') != std::string::npos)
            model = value();
        else if (line.rfind ("cpu MHz", 0) == 0 && line.find (':') != std::string::npos)
            clock = value();
    }
    return clock.empty() ? model : model + ", " + clock + " MHz";
}
} // namespace tovel_test
