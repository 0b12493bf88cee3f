#include "os/AllocatorTuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane::halvistra::os
{

namespace
{

// Less than this held free, or this little more than at the last return, is not worth a trim.
constexpr std::size_t worth_returning_bytes = 4 * 1024 * 1024;

} // namespace

void tune_allocator_for_a_small_service()
{
    // glibc's own settings are kept, on purpose. Its mmap threshold follows the largest block freed
    // so far: an answer or request body of up to a megabyte is taken from the heap after the first
    // one, where a fixed threshold (or a fixed trim threshold, which fixes it too) makes each one a
    // fresh mapping and its release, many times the CPU of the request itself. Fewer arenas
    // than its default (eight per core) make the HTTP threads wait on one another's allocations,
    // large answers most. What a burst leaves free goes back through FreedMemoryReturner instead.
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
