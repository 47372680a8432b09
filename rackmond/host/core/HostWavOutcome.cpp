/*
 * Turns the outcome into one JSON object, whose error is empty without a failure.
 */
#include "rackmond/host/core/HostWavOutcome.h"

#include "rackmond/base/HostJsonWriter.h"

std::string HostWavOutcome::json() const
{
    HostJsonWriter w;
    w.beginObject().key ("path").text (path).key ("frames").integer (frames).key ("error").text (failure).endObject();
    return w.str();
}
