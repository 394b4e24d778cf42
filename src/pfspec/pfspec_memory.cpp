// Heap blocks for the large arrays of a run: the alert records (680 bytes
// each, up to the configured maximum count, which may be a million or more)
// and the sorted list over them; and room on the heap for the million small
// copies of corrected times that go with them.
//
// On the virtual machines the command runs on, a page fault costs some
// microseconds, more than the work a run does on a 4 KiB page of records. Both
// helpers therefore ask the kernel for huge pages (2 MiB), which cut the
// faults of a million alerts from some 180000 to a few hundred.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "pfspec/pfspec.h"

namespace {

// Blocks from this size on are worth the advice: below it, page faults are
// not what a run waits for.
constexpr size_t PFSPEC_LARGE_BLOCK = 4 * 1024 * 1024;
// The unit of the system's huge pages on the machines the command runs on.
constexpr uintptr_t PFSPEC_HUGE_PAGE = 2 * 1024 * 1024;
// Blocks that make the heap grow: below malloc's default mmap threshold, so
// that they come from the heap, and few of them exhaust the default free room
// at its top.
constexpr size_t PFSPEC_HEAP_PROBE = 64 * 1024;
constexpr int PFSPEC_HEAP_PROBES = 8;

// Advises huge pages for the whole huge pages inside [first, last).
void pfspec_advise_huge(uintptr_t first, uintptr_t last)
{
    uintptr_t start = (first + PFSPEC_HUGE_PAGE - 1) & ~(PFSPEC_HUGE_PAGE - 1);
    uintptr_t end = last & ~(PFSPEC_HUGE_PAGE - 1);
    if (end > start) {
        int saved = errno;
        (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
        errno = saved;
    }
}

} // namespace

// A block of count elements of size bytes, zero-filled, released with free().
// For a block of several megabytes the system is asked to back it with huge
// pages: such arrays are written through once from start to end, and with
// 4 KiB pages the faults of first touch cost more than the work done on the
// records. The advice is a hint; where the system ignores or refuses it the
// block is an ordinary one. Null with errno set when memory is exhausted (or
// count * size overflows).
void *pfspec_calloc_large(size_t count, size_t size)
{
    void *block = calloc(count, size);
    if (block == nullptr || count * size < PFSPEC_LARGE_BLOCK)
        return block;
    // Only whole huge pages inside the block are advised; calloc has already
    // checked that count * size does not overflow.
    auto first = reinterpret_cast<uintptr_t>(block);
    pfspec_advise_huge(first, first + count * size);
    return block;
}

// Readies the heap for about bytes of small blocks that are about to be
// allocated one after the other and kept (the corrected times of a run):
// malloc is told to grow the heap by that much at once, the heap is made to
// grow now, and the new room is advised huge pages before anything touches
// it. malloc keeps the larger growth step for the rest of the process, which
// costs address space only. Nothing is done for less than a few megabytes,
// and where the heap does not grow (another allocator, no room for the heap)
// the call changes nothing that matters; it never fails.
void pfspec_prepare_heap(size_t bytes)
{
    if (bytes < PFSPEC_LARGE_BLOCK || bytes > static_cast<size_t>(INT32_MAX))
        return;
    int saved = errno;
    mallopt(M_TOP_PAD, static_cast<int>(bytes));
    auto before = reinterpret_cast<uintptr_t>(sbrk(0));
    void *probes[PFSPEC_HEAP_PROBES] = {};
    int taken = 0;
    while (taken < PFSPEC_HEAP_PROBES) {
        probes[taken] = malloc(PFSPEC_HEAP_PROBE);
        if (probes[taken++] == nullptr || reinterpret_cast<uintptr_t>(sbrk(0)) != before)
            break;
    }
    auto after = reinterpret_cast<uintptr_t>(sbrk(0));
    if (after > before)
        pfspec_advise_huge(before, after);
    // The probes go back to the heap's free top; the larger step keeps malloc
    // from trimming the new room away.
    for (int i = 0; i < taken; ++i)
        free(probes[i]);
    errno = saved;
}
