#include "os/AllocatorTuning.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <vector>

#if defined(__GLIBC__)
#include <unistd.h>

// The C library's own allocator, which the returner works on, also under a sanitizer that puts its
// own allocator in front of malloc.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* block);
#endif

namespace quorvane::halvistra::os
{
namespace
{

#if defined(__GLIBC__)
constexpr std::size_t block_bytes = 64 * 1024;
// Freed blocks with a kept one between each two, so that they stay free chunks inside the heap
// (as a burst's buffers do between longer-lived allocations) and are not given back by free()
// itself at the heap's top.
constexpr std::size_t freed_blocks = 256;

std::size_t resident_bytes()
{
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long size_pages = 0;
    unsigned long resident_pages = 0;
    EXPECT_NE(statm, nullptr);
    if (statm == nullptr)
    {
        return 0;
    }
    EXPECT_EQ(std::fscanf(statm, "%lu %lu", &size_pages, &resident_pages), 2);
    std::fclose(statm);
    return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void* written_block()
{
    auto* block = static_cast<volatile char*>(__libc_malloc(block_bytes));
    for (std::size_t at = 0; at < block_bytes; at += 512)
    {
        block[at] = 1;
    }
    return const_cast<char*>(block);
}

// A burst: the freed blocks are taken (again), written and freed.
void burst(std::vector<void*>& freed)
{
    for (auto& block : freed)
    {
        block = written_block();
    }
    for (void* block : freed)
    {
        __libc_free(block);
    }
}

TEST(FreedMemoryReturnerTest, EveryBurstIsGivenBackEvenWhenItReusesTheLastOnesFreedMemory)
{
    std::vector<void*> kept;
    std::vector<void*> freed(freed_blocks);
    for (auto& block : freed)
    {
        block = written_block();
        kept.push_back(written_block());
    }
    for (void* block : freed)
    {
        __libc_free(block);
    }
    FreedMemoryReturner returner;
    const std::size_t resident_after_first = resident_bytes();
    EXPECT_TRUE(returner.return_if_grown());
    EXPECT_LT(resident_bytes() + freed_blocks * block_bytes / 2, resident_after_first);
    EXPECT_FALSE(returner.return_if_grown()) << "nothing was used since the last return";

    // The free count is the same after a second burst of the same blocks as after the first; what
    // the burst wrote is resident again all the same.
    for (int round = 0; round < 2; ++round)
    {
        burst(freed);
        const std::size_t resident_after_burst = resident_bytes();
        EXPECT_TRUE(returner.return_if_grown()) << "burst " << round + 2;
        EXPECT_LT(resident_bytes() + freed_blocks * block_bytes / 2, resident_after_burst)
            << "burst " << round + 2;
    }

    for (void* block : kept)
    {
        __libc_free(block);
    }
}
#else
TEST(FreedMemoryReturnerTest, EveryBurstIsGivenBackEvenWhenItReusesTheLastOnesFreedMemory)
{
    GTEST_SKIP() << "the returner works on the GNU C library's allocator only";
}
#endif

} // namespace
} // namespace quorvane::halvistra::os
