// The standard descriptors of a process that serves connections
// (standard_descriptors-posix.h).
#include "platform/standard_descriptors-posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>

namespace Platform {

void FillClosedStandardDescriptors() {
  // The lowest free slot is taken first: in this order, each open fills the
  // slot just found closed.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR | O_CLOEXEC) < 0) return;
}

}  // namespace Platform
