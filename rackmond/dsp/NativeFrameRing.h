#pragma once

#include <array>
#include <atomic>
#include <cstdint>

/** A single-producer single-consumer ring of meter frames; it holds Capacity - 1 frames and a
    full ring drops the new frame. The producer (audio thread) fills the slot, then stores the
    write index with release order; the consumer (a status thread) loads the write index with
    acquire order, copies the slot, then stores the read index with release order. */
template <typename Frame, std::uint32_t Capacity = 32>
class NativeFrameRing
{
public:
    // Audio thread (the one producer).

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

    // Status thread (the one consumer).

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

private:
    std::array<Frame, Capacity> frames {};
    std::atomic<std::uint32_t> readIndex { 0 };
    std::atomic<std::uint32_t> writeIndex { 0 };
};
