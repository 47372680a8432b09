#pragma once

#include <atomic>

class MultiDeviceCallback;

/** The shared engine's lead thread: while `run` is set it renders every published track that is
    broadcasting and playing (and had no live note for 2 s) up to 0.3 s ahead into the track's lead
    ring, from which the device callback then plays it. Taking a track over and giving it back go
    through the track's render owner flag, so only one thread is ever inside its renderInto. */
void runLeadThread (MultiDeviceCallback& callback, std::atomic<bool>& run);
