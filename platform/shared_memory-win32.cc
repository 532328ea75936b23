// Windows has no worker processes: the service's memory is the process's own.
#include <cstdlib>

#include "platform/shared_memory.h"

namespace Platform {

void* SharedMemory(size_t bytes) {
  return std::calloc(1, bytes);
}

}  // namespace Platform
