#pragma once

// Counts the heap allocations of a benchmark program: include it in the one source file of the
// program. The global allocation functions are replaced over malloc and free; the count covers
// the whole process and, per thread, the calling thread's own, while counting is on.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench
{
inline std::atomic<bool> counting_allocations{true};
inline std::atomic<std::uint64_t> allocations{0};
inline thread_local std::uint64_t thread_allocations = 0;
} // namespace bench

// free() is the matching release of these; GCC cannot see that once boost's inlined code calls them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size)
{
    if (bench::counting_allocations.load(std::memory_order_relaxed))
    {
        bench::allocations.fetch_add(1, std::memory_order_relaxed);
        ++bench::thread_allocations;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size))
    {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
