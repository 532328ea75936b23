// A reload on POSIX systems (reload-posix.h).
#include "platform/reload-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/handed_on-posix.h"
#include "platform/listener_marks-posix.h"
#include "platform/listeners-posix.h"
#include "platform/platform.h"
#include "platform/shared_memory-posix.h"

namespace Platform {

namespace {

std::string g_program_path;

bool SetCloseOnExec(int fd, bool close_on_exec) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 &&
         fcntl(fd, F_SETFD, close_on_exec ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC) == 0;
}

// Every descriptor handed on, kept open across exec or closed on it again.
bool HandOn(const std::vector<int>& descriptors, bool keep) {
  for (int fd : descriptors)
    if (!SetCloseOnExec(fd, !keep)) return false;
  return true;
}

}  // namespace

void NoteProgramPath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n > 0 && static_cast<size_t>(n) < sizeof path)
    g_program_path.assign(path, static_cast<size_t>(n));
}

// Names the marked ones of the listening sockets for the program started
// next. False, with errno, when a variable cannot be set.
bool HandOnMarks() {
  for (ListenerMark mark : kListenerMarks) {
    const std::string marked = MarkedListenersText(ListeningSockets(), mark);
    if (!marked.empty() &&
        setenv(HandedOnMarkVariable(mark), HandedOnValue(marked).c_str(), 1) != 0)
      return false;
  }
  return true;
}

void StartProgramAgain() {
  if (g_program_path.empty()) {
    Say("reload: the program's path is not known: it goes on as it is");
    return;
  }
  // Standard input stays where it is; the other sockets are named.
  std::vector<int> descriptors;
  for (int fd : ListeningSockets())
    if (fd != STDIN_FILENO) descriptors.push_back(fd);
  const std::string sockets = DescriptorsText(descriptors);
  const bool sockets_named = !descriptors.empty();
  const int memory = SharedMemoryDescriptor();
  if (memory >= 0) descriptors.push_back(memory);
  int error = 0;
  if (!HandOn(descriptors, true) ||
      (sockets_named &&
       setenv(kInheritedSocketsVariable, HandedOnValue(sockets).c_str(), 1) != 0) ||
      !HandOnMarks() ||
      (memory >= 0 &&
       setenv(kHandedOnMemoryVariable, HandedOnValue(std::to_string(memory)).c_str(), 1) != 0)) {
    error = errno;
  } else {
    char* const arguments[] = {const_cast<char*>(g_program_path.c_str()), nullptr};
    execv(g_program_path.c_str(), arguments);
    error = errno;
  }
  HandOn(descriptors, false);
  unsetenv(kInheritedSocketsVariable);
  for (ListenerMark mark : kListenerMarks) unsetenv(HandedOnMarkVariable(mark));
  unsetenv(kHandedOnMemoryVariable);
  Say("reload: cannot start " + g_program_path + ": " + strerror(error) + "; it goes on as it is");
}

}  // namespace Platform
