#pragma once

#include <array>
#include <atomic>
#include <cstdint>

/** A single-producer single-consumer ring of whole values (meter frames, commands); it holds
    Capacity - 1 of them and a full ring drops the new one. The producer fills the slot, then
    stores the write index with release order; the consumer loads the write index with acquire
    order, copies the slot, then stores the read index with release order, which the producer
    loads with acquire order before it reuses a slot. */
template <typename Frame, std::uint32_t Capacity = 32>
class NativeFrameRing
{
public:
    // The one producer.

    /** Appends a frame; false (frame dropped) when the ring is full. */
    bool push (const Frame& frame)
    {
        const auto write = writeIndex.load (std::memory_order_relaxed);
        const auto next = (write + 1) % Capacity;
        if (next == readIndex.load (std::memory_order_acquire))
            return false;
        frames[write] = frame;
        writeIndex.store (next, std::memory_order_release);
        return true;
    }

    /** The slot the next push would fill, for a frame written in place over several calls; null
        when the ring is full. The slot is the consumer's again only once committed. */
    Frame* claim()
    {
        const auto write = writeIndex.load (std::memory_order_relaxed);
        if ((write + 1) % Capacity == readIndex.load (std::memory_order_acquire))
            return nullptr;
        return &frames[write];
    }

    /** Publishes the slot claim returned. */
    void commit()
    {
        const auto write = writeIndex.load (std::memory_order_relaxed);
        writeIndex.store ((write + 1) % Capacity, std::memory_order_release);
    }

    /** True when a push now would drop its frame (a consumer may free a slot at any time). */
    bool full() const
    {
        const auto write = writeIndex.load (std::memory_order_relaxed);
        return (write + 1) % Capacity == readIndex.load (std::memory_order_acquire);
    }

    // The one consumer.

    /** Takes the oldest frame; false when the ring is empty. */
    bool pop (Frame& frame)
    {
        const auto read = readIndex.load (std::memory_order_relaxed);
        if (read == writeIndex.load (std::memory_order_acquire))
            return false;
        frame = frames[read];
        readIndex.store ((read + 1) % Capacity, std::memory_order_release);
        return true;
    }

    /** The oldest frame, read in place; null when the ring is empty. It stays until popFront. */
    const Frame* front() const
    {
        const auto read = readIndex.load (std::memory_order_relaxed);
        if (read == writeIndex.load (std::memory_order_acquire))
            return nullptr;
        return &frames[read];
    }

    /** Frees the frame front returned. */
    void popFront()
    {
        const auto read = readIndex.load (std::memory_order_relaxed);
        readIndex.store ((read + 1) % Capacity, std::memory_order_release);
    }

    /** While neither side runs: empties the ring. */
    void reset()
    {
        readIndex.store (0, std::memory_order_relaxed);
        writeIndex.store (0, std::memory_order_relaxed);
    }

private:
    std::array<Frame, Capacity> frames {};
    std::atomic<std::uint32_t> readIndex { 0 };
    std::atomic<std::uint32_t> writeIndex { 0 };
};
