#pragma once

#include "rackmond/host/entry/ServeOptions.h"

#include <string>

/** rackmond's entry: picks the mode from the arguments and returns the exit code. */
int runRackmond (int argc, char** argv);

/** `serve <path>`: the per-track engine; returns the exit code. */
int runServe (const std::string& path, const ServeOptions& options);

/** `serve --multi`: the shared engine; returns the exit code. */
int runServeMulti (const ServeOptions& options);

/** The usage lines of the two usage errors. */
inline constexpr const char* usageText = "usage: rackmond <path> | rackmond serve <path>";
inline constexpr const char* serveUsageText = "usage: rackmond serve <path>|--multi [--parent-hwnd N]";
