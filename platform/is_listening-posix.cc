// Whether a descriptor is a listening socket (is_listening-posix.h).
#include "platform/is_listening-posix.h"

#include <sys/socket.h>

namespace Platform {

bool IsListeningSocket(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

}  // namespace Platform
