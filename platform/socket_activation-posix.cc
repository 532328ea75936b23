// A listening socket passed by systemd (socket_activation-posix.h): the
// variables LISTEN_PID and LISTEN_FDS, and the sockets from descriptor 3 on.
#include "platform/socket_activation-posix.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"

namespace Platform {

namespace {

constexpr int kFirstPassedDescriptor = 3;

bool Listens(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

}  // namespace

void TakeActivatedSocket() {
  const char* for_process = getenv("LISTEN_PID");
  if (for_process == nullptr || std::to_string(getpid()) != for_process) return;
  const std::string count = EnvironmentVariable("LISTEN_FDS");
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (count != "1") {
    Say("systemd passed " + count +
        " sockets (LISTEN_FDS), and the program serves one: none is served");
  } else if (!Listens(kFirstPassedDescriptor)) {
    Say("the socket systemd passed is not a listening socket (Accept=yes?): it is not served");
  } else if (dup2(kFirstPassedDescriptor, STDIN_FILENO) == STDIN_FILENO) {
    close(kFirstPassedDescriptor);
  }
}

}  // namespace Platform
