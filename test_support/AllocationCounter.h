#pragma once

// The hooks behind CountAllocations (AllocationScope.h). Include this in exactly one source file
// of a test program: it replaces the global operator new and, outside sanitizer builds (the
// sanitizers own malloc), the C allocation functions too, so memory taken with malloc (JUCE's
// HeapBlock) counts.

#include "test_support/AllocationScope.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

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
    return test_support::countBytes (__libc_malloc (size));
}
void* calloc (std::size_t count, std::size_t size)
{
    test_support::countAllocation();
    return test_support::countBytes (__libc_calloc (count, size));
}
void* realloc (void* p, std::size_t size)
{
    test_support::countAllocation();
    test_support::uncountBytes (p);
    return test_support::countBytes (__libc_realloc (p, size));
}
void* aligned_alloc (std::size_t alignment, std::size_t size)
{
    test_support::countAllocation();
    return test_support::countBytes (__libc_memalign (alignment, size));
}
int posix_memalign (void** out, std::size_t alignment, std::size_t size)
{
    test_support::countAllocation();
    void* p = test_support::countBytes (__libc_memalign (alignment, size));
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
void free (void* p)
{
    test_support::uncountBytes (p);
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
        return test_support::countBytes (p);
#else
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return test_support::countBytes (p);
#endif
    throw std::bad_alloc();
}
// The library's nothrow new (std::stable_sort's buffer) must pair with the delete below too.
__attribute__ ((noinline)) void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return operator new (size);
    }
    catch (...)
    {
        return nullptr;
    }
}
__attribute__ ((noinline)) void operator delete (void* p) noexcept
{
#if ! TOVEL_COUNT_MALLOC
    test_support::uncountBytes (p);
#endif
    std::free (p);
}
__attribute__ ((noinline)) void operator delete (void* p, std::size_t) noexcept { operator delete (p); }
