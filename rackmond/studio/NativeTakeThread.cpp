/*
 * Runs a stored callable on a pthread with a fixed stack size, with `running` telling the owner
 * whether a join is still due.
 */
#include "rackmond/studio/NativeTakeThread.h"

bool NativeTakeThread::start (std::function<void()> body)
{
    if (running)
        return false;
    // Stored before pthread_create, because the new thread calls it through `this`.
    work = std::move (body);
    pthread_attr_t attributes;
    if (::pthread_attr_init (&attributes) != 0)
        return false;
    ::pthread_attr_setstacksize (&attributes, stackBytes);
    running = ::pthread_create (&handle, &attributes, &NativeTakeThread::enter, this) == 0;
    ::pthread_attr_destroy (&attributes);
    if (! running)
        work = nullptr;
    return running;
}

void NativeTakeThread::join()
{
    if (! running)
        return;
    ::pthread_join (handle, nullptr);
    running = false;
    work = nullptr;
}

void* NativeTakeThread::enter (void* self)
{
    static_cast<NativeTakeThread*> (self)->work();
    return nullptr;
}
