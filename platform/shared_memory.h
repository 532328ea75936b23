// Memory that the processes of one service share. One implementation per
// platform, as sibling files: shared_memory-posix.cc, shared_memory-win32.cc.
#pragma once

#include <cstddef>

namespace Platform {

// `bytes` of memory that stays for the life of the process. On POSIX
// systems every process forked after the call (the workers of
// GLYPHOR_PROCESSES) shares it with the caller, so that what one writes the
// others read, and a reload hands it on to the program it starts; on
// Windows, which has no workers, it is the process's own. Zeroed, unless
// `handed_on` is set: then it is the memory of the same size that the
// program before the reload used, as that program left it. Null when the
// system gives none.
void* SharedMemory(size_t bytes, bool& handed_on);

}  // namespace Platform
