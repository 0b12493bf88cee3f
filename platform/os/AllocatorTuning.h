#pragma once

#include <cstddef>

namespace quorvane::halvistra::os
{

// The allocator set up for a small service that lives for months: a burst of large requests (many
// connections with bodies of up to a megabyte each) must not leave the resident size at its peak
// once the burst is over. Only where the C library lets us say so (glibc); elsewhere these do
// nothing.

// The allocator settings of the service, in one place so that the benchmarks that serve requests
// run with the very settings the service runs with. Call once, first thing in main, before any
// thread starts.
void tune_allocator_for_a_small_service();

// Returns to the system the whole pages that the allocator holds free, when it holds a few
// megabytes free and the process has grown notably since the last call that returned some (a burst
// has come since). Cheap when nothing changed; meant to be called every few seconds from one thread.
class FreedMemoryReturner
{
public:
    // Whether it returned memory this time.
    bool return_if_grown();

private:
    std::size_t free_bytes_at_last_return = 0;
    std::size_t resident_at_last_return = 0;
};

} // namespace quorvane::halvistra::os
