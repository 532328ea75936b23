// Memory shared with the processes forked later, on POSIX systems: a memory
// file (memfd) mapped shared, which fork() hands down as it is and a reload
// hands on by its descriptor.
#include "platform/shared_memory-posix.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/decimal_setting.h"
#include "platform/handed_on-posix.h"
#include "platform/platform.h"
#include "platform/shared_memory.h"

namespace Platform {

namespace {

int g_descriptor = -1;

// The descriptor a reload handed on, when the variable names this process
// and the memory has the size asked for (a program whose counts differ in
// size starts afresh); -1 otherwise. The variable is cleared either way.
int HandedOn(size_t bytes) {
  std::string descriptor_text;
  uint64_t fd = 0;
  if (!TakeHandedOn(kHandedOnMemoryVariable, descriptor_text) ||
      !ReadDecimalSetting(descriptor_text, 1 << 20, fd))
    return -1;
  struct stat status;
  const int descriptor = static_cast<int>(fd);
  if (fstat(descriptor, &status) != 0 || static_cast<size_t>(status.st_size) != bytes ||
      fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

}  // namespace

void* SharedMemory(size_t bytes, bool& handed_on) {
  int fd = HandedOn(bytes);
  handed_on = fd >= 0;
  if (fd < 0) {
    fd = memfd_create("glyphor-shared", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      if (fd >= 0) close(fd);
      void* memory =
          mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      return memory == MAP_FAILED ? nullptr : memory;
    }
  }
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    close(fd);
    handed_on = false;
    return nullptr;
  }
  g_descriptor = fd;
  return memory;
}

int SharedMemoryDescriptor() {
  return g_descriptor;
}

}  // namespace Platform
