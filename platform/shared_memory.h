// Memory that the processes of one service share. One implementation per
// platform, as sibling files: shared_memory-posix.cc, shared_memory-win32.cc.
#pragma once

#include <cstddef>

namespace Platform {

// `bytes` of zeroed memory that stays for the life of the process. On POSIX
// systems every process forked after the call (the workers of
// GLYPHOR_PROCESSES) shares it with the caller, so that what one writes the
// others read; on Windows, which has no workers, it is the process's own.
// Null when the system gives none.
void* SharedMemory(size_t bytes);

}  // namespace Platform
