#pragma once
// An X server of the test's own (Xvfb): what happens on it cannot reach the other tests'
// programs, and their windows cannot reach it.

#include "test_support/ChildProcess.h"

#include <chrono>
#include <memory>
#include <string>

namespace shell_test
{
class PrivateXServer
{
public:
    PrivateXServer()
    {
        server = std::make_unique<tovel_test::ChildProcess> (
            std::vector<std::string> { "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24" });
        const auto number = server->readLine (std::chrono::seconds (10));
        if (number && ! number->empty())
            name = ":" + *number;
    }

    bool started() const { return ! name.empty(); }
    /** The value for DISPLAY. */
    const std::string& display_name() const { return name; }

private:
    std::unique_ptr<tovel_test::ChildProcess> server;
    std::string name;
};
} // namespace shell_test
