#include "Heap.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

// glibc gives threads malloc arenas of their own, up to eight per core: on a
// many-core machine the daemon's memory then grew with the cores, not with
// the loggers. The watchers mostly sleep, so two arenas see little contention.
constexpr int MALLOC_ARENAS = 2;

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

}  // namespace Heap
