#include "os/AllocatorTuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>

namespace quorvane::halvistra::os
{

namespace
{

// Less than this held free, or a process grown this little since the last return, is not worth a
// trim.
constexpr std::size_t worth_returning_bytes = 4 * 1024 * 1024;

#if defined(__GLIBC__)
// The process's resident size in bytes, or 0 where it cannot be read.
std::size_t resident_bytes()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr)
    {
        return 0;
    }
    unsigned long size_pages = 0;
    unsigned long resident_pages = 0;
    const bool read = std::fscanf(statm, "%lu %lu", &size_pages, &resident_pages) == 2;
    std::fclose(statm);
    const long page_bytes = ::sysconf(_SC_PAGESIZE);
    return read && page_bytes > 0 ? resident_pages * static_cast<std::size_t>(page_bytes) : 0;
}
#endif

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
    // Pages once returned stay counted as free, and so do free pages that were handed out again,
    // written and freed once more (a second burst like the first): the count of free bytes alone
    // cannot tell that memory is resident again. The resident size can; where it cannot be read,
    // the free count must have grown.
    const std::size_t free_bytes = ::mallinfo2().fordblks;
    const std::size_t resident = resident_bytes();
    resident_at_last_return = std::min(resident_at_last_return, resident);
    free_bytes_at_last_return = std::min(free_bytes_at_last_return, free_bytes);
    const bool grown = resident != 0 ? resident >= resident_at_last_return + worth_returning_bytes
                                     : free_bytes >= free_bytes_at_last_return + worth_returning_bytes;
    if (free_bytes < worth_returning_bytes || !grown)
    {
        return false;
    }
    ::malloc_trim(0);
    free_bytes_at_last_return = free_bytes;
    resident_at_last_return = resident_bytes();
    return true;
#else
    return false;
#endif
}

} // namespace quorvane::halvistra::os
