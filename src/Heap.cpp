#include "Heap.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <cstdlib>
#include <cstring>

namespace {

// glibc gives threads malloc arenas of their own, up to eight per core: on a
// many-core machine the daemon's memory then grew with the cores, not with
// the loggers. The watchers mostly sleep, so two arenas see little contention.
constexpr int MALLOC_ARENAS = 2;

// Kept below the caller's frame when its stack is given back: room for the
// frames of the calls that do it.
constexpr std::uintptr_t STACK_KEPT_BYTES = 8 * 1024;

// glibc's default threshold, made fixed: left dynamic, it rises to the size of
// each large block freed (a TLS transfer's buffers, the CA bundle as read),
// and later blocks of that size then come from an arena, where they stay
// behind as free pages, instead of being mapped and unmapped.
constexpr int MMAP_THRESHOLD = 128 * 1024;

}  // namespace

namespace Heap {

std::string tune()
{
    std::string failed;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!std::getenv("MALLOC_ARENA_MAX") && !(tunables && std::strstr(tunables, "arena_max")) &&
        mallopt(M_ARENA_MAX, MALLOC_ARENAS) != 1)
        failed = "malloc arenas not capped";
    // Refused only above half of an arena's 64 MiB, far from this.
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_") && !(tunables && std::strstr(tunables, "mmap_threshold")))
        mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
#endif
    return failed;
}

void giveBack()
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    malloc_trim(0);
#endif
}

void releaseUnusedStack()
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0) return;
    // The stack grows down on every target: what lies below the frame is unused.
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    volatile char here = 0;
    const std::uintptr_t top = (reinterpret_cast<std::uintptr_t>(&here) - STACK_KEPT_BYTES) & ~(page - 1);
    const std::uintptr_t bottom = (reinterpret_cast<std::uintptr_t>(low) + page - 1) & ~(page - 1);
    // Private anonymous pages: zeroed on the next touch, as when first used.
    if (top > bottom) madvise(reinterpret_cast<void*>(bottom), top - bottom, MADV_DONTNEED);
#endif
}

}  // namespace Heap
