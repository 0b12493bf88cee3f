#include "os/AllocatorTuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane::halvistra::os
{

namespace
{

#if defined(__GLIBC__)
// A request body or an answer of the node is at most about a megabyte; blocks from this size on are
// mapped alone, and the threshold stays fixed (glibc would otherwise raise it to the largest block
// freed, so that every later request body of that size stays in the heap).
constexpr int mmap_threshold_bytes = 128 * 1024;
// Free memory at the top of the heap beyond this goes back at once.
constexpr int trim_threshold_bytes = 1024 * 1024;
// The service's threads allocate little apart from the HTTP workers; two arenas keep contention
// low without keeping one arena's worth of freed memory per thread.
constexpr int arena_count = 2;
#endif

// Less than this held free, or this little more than at the last return, is not worth a trim.
constexpr std::size_t worth_returning_bytes = 4 * 1024 * 1024;

} // namespace

void tune_allocator_for_a_small_service()
{
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, arena_count);
    ::mallopt(M_MMAP_THRESHOLD, mmap_threshold_bytes);
    ::mallopt(M_TRIM_THRESHOLD, trim_threshold_bytes);
#endif
}

bool FreedMemoryReturner::return_if_grown()
{
#if defined(__GLIBC__)
    // Free chunks stay free (and counted) after their pages are returned, so the count is compared
    // with the one of the last return: only memory freed since then is a reason to walk the heap.
    const std::size_t free_bytes = ::mallinfo2().fordblks;
    if (free_bytes < worth_returning_bytes || free_bytes < free_bytes_at_last_return + worth_returning_bytes)
    {
        if (free_bytes < free_bytes_at_last_return)
        {
            free_bytes_at_last_return = free_bytes;
        }
        return false;
    }
    ::malloc_trim(0);
    free_bytes_at_last_return = free_bytes;
    return true;
#else
    return false;
#endif
}

} // namespace quorvane::halvistra::os
