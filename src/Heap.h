// glibc's malloc, tuned for a daemon of many mostly sleeping threads: the
// settings made at start-up and the point where freed memory goes back.
#ifndef LOGGERWATCH_HEAP_H
#define LOGGERWATCH_HEAP_H

#include <string>

namespace Heap {

// Caps the malloc arenas (unless MALLOC_ARENA_MAX or an arena_max tunable in
// the environment says otherwise) and fixes the mmap threshold; before the
// first thread. Returns what could not be set, empty when all was.
std::string tune();

// Hands the free pages of every arena back to the system; for after a burst
// of work whose memory is not needed again soon (a round of deliveries).
void giveBack();

// Gives back the pages of the calling thread's stack below its current frame:
// for a thread whose deepest work (an SSH handshake) is done and which then
// runs shallower for a long time. Not for the main thread.
void releaseUnusedStack();

}  // namespace Heap

#endif
