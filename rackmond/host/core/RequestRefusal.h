#pragma once

#include "rackmond/host/core/EngineOutput.h"

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

/** What a request says when the engine cannot have what it needs for it: "<request> refused: out
    of memory", or, when a thread cannot be started (std::system_error), "<request> refused: cannot
    start a thread (<reason>)". */
std::string refusalText (std::string_view request, const std::exception& cause);

/** Runs one request; the refusal's text, without printing it, when a thread or a buffer could
    not be had for it (std::system_error, std::bad_alloc); nothing when it ran whole. */
template <typename Work>
std::optional<std::string> refusalOf (std::string_view request, Work&& work)
{
    try
    {
        work();
        return std::nullopt;
    }
    catch (const std::bad_alloc& cause)
    {
        return refusalText (request, cause);
    }
    catch (const std::system_error& cause)
    {
        return refusalText (request, cause);
    }
}

/** Runs one request. When a thread or a buffer cannot be had for it (std::system_error,
    std::bad_alloc), the request is refused with one {"error":...} line on standard error and the
    engine goes on; anything else passes. False when the request was refused. */
template <typename Work>
bool runOrRefuse (std::string_view request, Work&& work)
{
    const auto refused = refusalOf (request, std::forward<Work> (work));
    if (refused)
        printErrorLine (*refused);
    return ! refused;
}
