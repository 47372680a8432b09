#pragma once

// Counts the heap allocations a thread makes while a CountAllocations scope lives on it, to show
// that audio-thread calls never reach the heap. Include this in exactly one source file of a test
// program: it replaces the global operator new and, outside sanitizer builds (the sanitizers own
// malloc), the C allocation functions too, so memory taken with malloc (JUCE's HeapBlock) counts.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace test_support
{
inline thread_local bool t_countAllocations = false;
inline std::atomic<int> g_allocations { 0 };

inline void countAllocation()
{
    if (t_countAllocations)
        g_allocations.fetch_add (1, std::memory_order_relaxed);
}
} // namespace test_support

/** Counts this thread's allocations from construction to destruction. */
struct CountAllocations
{
    CountAllocations()
    {
        test_support::g_allocations = 0;
        test_support::t_countAllocations = true;
    }
    ~CountAllocations() { test_support::t_countAllocations = false; }
    int count() const { return test_support::g_allocations.load(); }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVEL_COUNT_MALLOC 0
#else
#define TOVEL_COUNT_MALLOC 1
extern "C" {
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);
void __libc_free (void*);

void* malloc (std::size_t size)
{
    test_support::countAllocation();
    return __libc_malloc (size);
}
void* calloc (std::size_t count, std::size_t size)
{
    test_support::countAllocation();
    return __libc_calloc (count, size);
}
void* realloc (void* p, std::size_t size)
{
    test_support::countAllocation();
    return __libc_realloc (p, size);
}
void* aligned_alloc (std::size_t alignment, std::size_t size)
{
    test_support::countAllocation();
    return __libc_memalign (alignment, size);
}
int posix_memalign (void** out, std::size_t alignment, std::size_t size)
{
    test_support::countAllocation();
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void free (void* p)
{
    __libc_free (p);
}
}
#endif

// Kept out of line: inlined into callers, GCC takes the malloc/free pairing for a mismatch.
__attribute__ ((noinline)) void* operator new (std::size_t size)
{
    test_support::countAllocation();
#if TOVEL_COUNT_MALLOC
    // Straight to glibc, so that one new is one allocation.
    if (void* p = __libc_malloc (size == 0 ? 1 : size))
        return p;
#else
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
#endif
    throw std::bad_alloc();
}
__attribute__ ((noinline)) void operator delete (void* p) noexcept { std::free (p); }
__attribute__ ((noinline)) void operator delete (void* p, std::size_t) noexcept { std::free (p); }
