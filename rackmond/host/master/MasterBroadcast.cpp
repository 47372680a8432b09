/*
 * Carries the master output from the device thread to a loopback socket. push interleaves each
 * block into the FIFO's store without waiting, senderLoop copies frames out to a staging buffer,
 * and sendAll writes them for as long as the sender is wanted. Two flags split the control:
 * running lets blocks in, stopSender ends the connect, the loop and a pending send. start and stop
 * belong on one control thread, since both handle the thread object without a lock.
 */
#include "rackmond/host/master/MasterBroadcast.h"

#include "rackmond/host/core/LoopbackClient.h"

#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

MasterBroadcast::~MasterBroadcast()
{
    stop();
}

void MasterBroadcast::stop()
{
    // Blocks are shut out before the sender is told to end. A push already past its check may
    // still finish, which touches the FIFO's writer side alone.
    running.store (false, std::memory_order_release);
    stopSender.store (true);
    if (sender.joinable())
        sender.join();
}

void MasterBroadcast::start (int port)
{
    // The old thread must be joined here: assigning a new std::thread over a joinable one
    // terminates the process.
    stop();
    if (store.empty())
        store.assign (2 * (size_t) fifoFrames, 0.0f);
    // No sender runs now, so this thread may act as the FIFO's reader: the new sender starts on
    // fresh blocks, and the FIFO is never reset under a running reader.
    fifo.finishedRead (fifo.getNumReady());
    stopSender.store (false);
    // Set before the thread exists, so the sender's own false at its end cannot be overwritten by
    // a late true.
    sending.store (true, std::memory_order_release);
    try
    {
        sender = std::thread ([this, port] { senderLoop (port); });
    }
    catch (...)
    {
        sending.store (false, std::memory_order_release);
        throw;
    }
    running.store (true, std::memory_order_release);
}

void MasterBroadcast::push (const float* const* channels, int numChannels, int frames)
{
    if (! running.load (std::memory_order_acquire) || numChannels < 1 || frames <= 0)
        return;
    if (fifo.getFreeSpace() < frames)
        return; // dropped whole, never partly

    const float* left = channels[0];
    const float* right = channels[numChannels >= 2 ? 1 : 0];
    int start1, size1, start2, size2;
    // The free slots may wrap: 512 frames from slot 32600 go as 168 frames up to the end of the
    // store and 344 from slot 0, with the input index running on.
    fifo.prepareToWrite (frames, start1, size1, start2, size2);
    float* out = store.data() + 2 * start1;
    for (int i = 0; i < size1; ++i)
    {
        *out++ = left[i];
        *out++ = right[i];
    }
    out = store.data() + 2 * start2;
    for (int i = size1; i < size1 + size2; ++i)
    {
        *out++ = left[i];
        *out++ = right[i];
    }
    fifo.finishedWrite (size1 + size2);
}

void MasterBroadcast::senderLoop (int port)
{
    pthread_setname_np (pthread_self(), "master-bcast");
    LoopbackClient client;
    if (client.connect (port, stopSender))
    {
        std::vector<float> staging (2 * (size_t) framesPerWrite);
        while (! stopSender.load())
        {
            int start1, size1, start2, size2;
            fifo.prepareToRead (framesPerWrite, start1, size1, start2, size2);
            const int frames = size1 + size2;
            if (frames == 0)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (3));
                continue;
            }
            std::copy (store.data() + 2 * start1, store.data() + 2 * (start1 + size1), staging.data());
            std::copy (store.data() + 2 * start2, store.data() + 2 * (start2 + size2), staging.data() + 2 * size1);
            // The slots are given back before the send, which may wait long on the peer, so the
            // device thread has room meanwhile.
            fifo.finishedRead (frames);
            if (! sendAll (client.descriptor(), reinterpret_cast<const char*> (staging.data()), 8 * (size_t) frames))
                break;
        }
    }
    client.close();
    sending.store (false, std::memory_order_release);
}

bool MasterBroadcast::sendAll (int fd, const char* data, size_t bytes)
{
    // The bridge leaves the stream unread between a page's pulls, so a full socket is normal: wait
    // for room in short slices, for as long as the sender is wanted.
    while (bytes > 0)
    {
        if (stopSender.load())
            return false;
        pollfd w { fd, POLLOUT, 0 };
        const int ready = ::poll (&w, 1, 50);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready < 0 || (w.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return false;
        // The socket may take part of the data; the loop then goes on from the first unsent byte,
        // so a float is never cut out of the stream.
        const ssize_t n = ::send (fd, data, bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
        {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return false;
        }
        data += n;
        bytes -= (size_t) n;
    }
    return true;
}
