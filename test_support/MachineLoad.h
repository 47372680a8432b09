#pragma once

#include "test_support/FileText.h"

#include <sstream>

namespace tovel_test
{
/** The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them: what a
    benchmark prints beside its figures, since they move with what else the machine runs. */
struct LoadAverages
{
    double one = 0, five = 0, fifteen = 0;
};

inline LoadAverages load_averages()
{
    std::istringstream in (read_file ("/proc/loadavg"));
    LoadAverages load;
    in >> load.one >> load.five >> load.fifteen;
    return load;
}
} // namespace tovel_test
