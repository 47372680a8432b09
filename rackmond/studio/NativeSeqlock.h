#pragma once

#include <atomic>
#include <cstdint>

/** The sequence of a seqlock with one writer: odd while the writer stores the fields, even again
    after. The fields are atomics of their own: the writer stores each with release order and the
    reader loads each with acquire order, so a reader that sees any new field also sees the odd
    sequence stored before it, and its second read of the sequence tells it the copy was torn. */
class NativeSeqlock
{
public:
    /** Writer: runs `store` (the release stores of the fields) between the odd and even sequence. */
    template <typename Store>
    void write (Store&& store)
    {
        const uint64_t s = sequence.load (std::memory_order_relaxed);
        sequence.store (s + 1, std::memory_order_relaxed);
        store();
        sequence.store (s + 2, std::memory_order_release);
    }

    /** Any thread: runs `load` (the acquire loads of the fields into a copy) until it ran between
        two equal even sequences, in at most three attempts; false when no attempt did, or, with
        `skipUnwritten`, while nothing has been written yet. */
    template <typename Load>
    bool read (Load&& load, bool skipUnwritten = false) const
    {
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            const uint64_t before = sequence.load (std::memory_order_acquire);
            if ((skipUnwritten && before == 0) || (before & 1) != 0)
                continue;
            load();
            if (sequence.load (std::memory_order_relaxed) == before)
                return true;
        }
        return false;
    }

    /** While no reader or writer runs: back to nothing written. */
    void reset() { sequence.store (0, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> sequence { 0 };
};
