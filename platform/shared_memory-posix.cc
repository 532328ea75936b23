// Memory shared with the processes forked later, on POSIX systems: an
// anonymous shared mapping, which fork() hands down as it is.
#include <sys/mman.h>

#include "platform/shared_memory.h"

namespace Platform {

void* SharedMemory(size_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

}  // namespace Platform
